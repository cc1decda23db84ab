// The one owner of the sensor poll: a once-a-second loop that keeps the latest
// normalised reading, the metric sources and what the pages and displays read.
// Pages subscribe to the values here; none of them polls on its own.
import { computed, nextTick, shallowRef, type ComputedRef, type ShallowRef } from 'vue'
import { getHardwareSensorData } from '../api/hardware'
import {
  autoSelectMetricSources as autoSelectChanges,
  buildLiveLabels,
  createMetricOptionCache,
  currentMetricValues as metricValuesOf,
  dashboardView as viewOf,
  emptySnapshot,
  normaliseHardwareData,
  resolveMetricSelections,
  type DashboardView,
  type HardwareSnapshot,
  type MetricLiveLabels,
  type MetricOptionTable,
  type MetricSelections,
  type MetricValues,
} from '../logic/hardwareData'
import { createPollLoop } from '../logic/pollLoop'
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
if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (!pageHidden()) shownSnapshot.value = snapshot.value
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

const loop = createPollLoop(pollOnce, HARDWARE_POLL_INTERVAL_MS)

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
      dashboardView: computed(() =>
        viewOf(shownSnapshot.value, store.hardwareMetricSelections, metricSourceOptions.value),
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
