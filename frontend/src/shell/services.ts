// Background services of the device pages. The shell starts and stops them in
// its fixed order. The sensor poll feeds the start page and ships with the
// first script; the others (device managers, the screens' background sender,
// the controller's lighting and their event handlers) load with their first
// start, after the start page has painted. Stopping one that never loaded
// has nothing to stop.
import { useDeviceDebug } from '../composables/useDeviceDebug'

export { startHardwarePolling, stopHardwarePolling } from '../composables/useHardware'

type Managers = typeof import('../composables/useDeviceManagers')
type TftBackground = typeof import('../composables/tftBackground')
type TftEvents = typeof import('../composables/useTftSystemEvents')
type Lighting = typeof import('../composables/useControllerLighting')

/** A module loaded once on first use; `now` is what is loaded so far. */
function lazy<T>(load: () => Promise<T>) {
  let loaded: T | null = null
  let loading: Promise<T> | null = null
  return {
    get now(): T | null {
      return loaded
    },
    get(): Promise<T> {
      loading ??= load().then(
        (m) => (loaded = m),
        (e: unknown) => {
          loading = null
          throw e
        },
      )
      return loading
    },
  }
}

const managers = lazy<Managers>(() => import('../composables/useDeviceManagers'))
const tftBackground = lazy<TftBackground>(() => import('../composables/tftBackground'))
const tftEvents = lazy<TftEvents>(() => import('../composables/useTftSystemEvents'))
const lighting = lazy<Lighting>(() => import('../composables/useControllerLighting'))

// A stop that comes while its service is still loading wins over the start.
const stopped = { managers: false, tft: false, lighting: false }

export async function startDeviceManagers(): Promise<void> {
  stopped.managers = false
  const m = await managers.get()
  if (!stopped.managers) await m.startDeviceManagers()
}

export function stopDeviceManagers(): void {
  stopped.managers = true
  managers.now?.stopDeviceManagers()
}

export function requestDeviceManagersRescan(): void {
  void managers.get().then((m) => m.requestDeviceManagersRescan())
}

export async function startTftBackgroundService(): Promise<void> {
  stopped.tft = false
  const m = await tftBackground.get()
  if (!stopped.tft) await m.startTftBackgroundService()
}

export function stopTftBackgroundService(): void {
  stopped.tft = true
  tftBackground.now?.stopTftBackgroundService()
}

export function resumeBackgroundAfterVisible(): void {
  void tftBackground.get().then((m) => m.resumeBackgroundAfterVisible())
}

export async function startControllerLighting(): Promise<void> {
  stopped.lighting = false
  const m = await lighting.get()
  if (!stopped.lighting) await m.startControllerLighting()
}

export function stopControllerLighting(): void {
  stopped.lighting = true
  lighting.now?.stopControllerLighting()
}

export async function handleTftSystemResumed(): Promise<void> {
  return (await tftEvents.get()).handleTftSystemResumed()
}

export async function handleWinusbIoError(key: unknown): Promise<void> {
  return (await tftEvents.get()).handleWinusbIoError(key)
}

export function hideDeviceDebugPanel(): void {
  useDeviceDebug().hide()
}
