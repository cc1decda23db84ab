// The one owner of the sensor poll: a once-a-second loop, run while anyone
// needs the readings, that keeps the latest normalised reading, the metric
// sources and what the pages and displays read. Pages subscribe to the
// values here; none of them polls on its own.
import { computed, nextTick, ref, shallowRef, watch, type ComputedRef, type ShallowRef } from 'vue'
import { getHardwareSensorData } from '../api/hardware'
import {
  autoSelectMetricSources as autoSelectChanges,
  buildLiveLabels,
  createMetricOptionCache,
  currentMetricValues as metricValuesOf,
  dashboardView as viewOf,
  emptySnapshot,
  keptDashboardView,
  normaliseHardwareData,
  resolveMetricSelections,
  type DashboardView,
  type HardwareSnapshot,
  type MetricLiveLabels,
  type MetricOptionTable,
  type MetricSelections,
  type MetricValues,
} from '../logic/hardwareData'
import { createPollLoop, createWantedLoop } from '../logic/pollLoop'
import { useSettingStore } from '../stores/settingStore'
import { sendHidSensorPackets } from './useHidDevice'

export { roundReading } from '../logic/hardwareData'

export const HARDWARE_POLL_INTERVAL_MS = 1000

const snapshot: ShallowRef<HardwareSnapshot> = shallowRef(emptySnapshot())
// What the pages show: the latest snapshot while the page can be seen, held
// while it cannot (the window in the tray), so a hidden page is not
// re-rendered every second. Displays and screens read `snapshot`.
const shownSnapshot: ShallowRef<HardwareSnapshot> = shallowRef(snapshot.value)
const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'
const pageShown = ref(!pageHidden())
if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    pageShown.value = !pageHidden()
    if (pageShown.value) shownSnapshot.value = snapshot.value
  })
}
const optionCache = createMetricOptionCache()

function selections(): MetricSelections {
  return useSettingStore().hardwareMetricSelections
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

export function autoSelectMetricSources(force = false): void {
  const store = useSettingStore()
  const snap = snapshot.value
  for (const change of autoSelectChanges(snap, store.hardwareMetricSelections, optionCache(snap), force)) {
    store.setHardwareMetricSelection(change.group, change.metric as never, change.sensorId)
  }
}

export function currentMetricValues(snap: HardwareSnapshot = snapshot.value): MetricValues {
  return metricValuesOf(snap, selections(), optionCache(snap))
}

/** The page-thread work of the latest poll (normalise, choose, render), for benches. */
export const POLL_MEASURE = 'hardware-poll'

let settleFirstPoll: () => void = () => {}
/** Settles when the first poll has ended, answered or not: the start page shows what it can. */
export const firstPollSettled = new Promise<void>((resolve) => (settleFirstPoll = resolve))
const firstPollDone = ref(false)
void firstPollSettled.then(() => (firstPollDone.value = true))

async function pollOnce(): Promise<void> {
  try {
    const payload = await getHardwareSensorData()
    const started = performance.now()
    snapshot.value = normaliseHardwareData(payload)
    if (!pageHidden()) shownSnapshot.value = snapshot.value
    autoSelectMetricSources(false)
    const values = currentMetricValues(snapshot.value)
    await nextTick()
    // One entry at a time: the timeline must not grow with every poll.
    performance.clearMeasures(POLL_MEASURE)
    performance.measure(POLL_MEASURE, { start: started })
    await sendHidSensorPackets(values)
  } catch (e) {
    console.warn(`获取硬件传感器数据失败: ${messageOf(e)}`)
  } finally {
    settleFirstPoll()
  }
}

// Who needs the readings besides a page that can be seen: a device fed
// with them (a display, a screen's widgets). Each reader says so with a
// reactive answer; with none of them and the window in the tray, nothing
// polls, and a window shown again polls at once.
const readers = shallowRef<ReadonlyArray<() => boolean>>([])

/** Adds a reader of the readings that needs them while `needs()` answers true; answers its removal. */
export function addReadingsReader(needs: () => boolean): () => void {
  readers.value = [...readers.value, needs]
  return () => (readers.value = readers.value.filter((r) => r !== needs))
}

const loop = createWantedLoop(createPollLoop(pollOnce, HARDWARE_POLL_INTERVAL_MS))
// The first poll is made whoever looks: the start's own steps wait for it.
watch(
  () => !firstPollDone.value || pageShown.value || readers.value.some((needs) => needs()),
  (wanted) => loop.want(wanted),
  { immediate: true },
)

export function startHardwarePolling(): void {
  loop.start()
}

export function stopHardwarePolling(): void {
  loop.stop()
}

/** Read-only view of the latest snapshot, shared by every reader. */
export const hardwareSnapshot: Readonly<ShallowRef<HardwareSnapshot>> = snapshot

let derived: {
  dashboardView: ComputedRef<DashboardView>
  metricSourceOptions: ComputedRef<MetricOptionTable>
  metricSourceLiveLabels: ComputedRef<MetricLiveLabels>
  metricSourcesInEffect: ComputedRef<MetricSelections>
} | null = null

/** The derived values; made once, on first use inside a running app. */
export function useHardware() {
  if (!derived) {
    const store = useSettingStore()
    // The cache answers the same table while the candidate ids stay put, so
    // readers of the options are not woken every second.
    const metricSourceOptions = computed(() => optionCache(shownSnapshot.value))
    derived = {
      metricSourceOptions,
      metricSourceLiveLabels: computed(() => buildLiveLabels(shownSnapshot.value, metricSourceOptions.value)),
      // The same view while the readings it shows stay put: no page is drawn
      // again for a poll that changed nothing on it.
      dashboardView: computed((last) =>
        keptDashboardView(last, viewOf(shownSnapshot.value, store.hardwareMetricSelections, metricSourceOptions.value)),
      ),
      // What each metric reads now, automatic sources resolved.
      metricSourcesInEffect: computed(() =>
        resolveMetricSelections(shownSnapshot.value, store.hardwareMetricSelections, metricSourceOptions.value),
      ),
    }
  }
  return {
    hardwareSnapshot,
    ...derived,
    startHardwarePolling,
    stopHardwarePolling,
    autoSelectMetricSources,
    currentMetricValues,
  }
}
