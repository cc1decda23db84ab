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

/**
 * A service's start and stop over its lazily loaded module: a stop that
 * comes while the module is still loading wins over the start.
 */
function startStop<T>(mod: ReturnType<typeof lazy<T>>, start: (m: T) => void | Promise<void>, stop: (m: T) => void) {
  let stopped = false
  return {
    async start(): Promise<void> {
      stopped = false
      const m = await mod.get()
      if (!stopped) await start(m)
    },
    stop(): void {
      stopped = true
      if (mod.now) stop(mod.now)
    },
  }
}

const managersService = startStop(managers, (m) => m.startDeviceManagers(), (m) => m.stopDeviceManagers())
const tftService = startStop(tftBackground, (m) => m.startTftBackgroundService(), (m) => m.stopTftBackgroundService())
const lightingService = startStop(lighting, (m) => m.startControllerLighting(), (m) => m.stopControllerLighting())

export const startDeviceManagers = managersService.start
export const stopDeviceManagers = managersService.stop
export const startTftBackgroundService = tftService.start
export const stopTftBackgroundService = tftService.stop
export const startControllerLighting = lightingService.start
export const stopControllerLighting = lightingService.stop

export function requestDeviceManagersRescan(): void {
  void managers.get().then((m) => m.requestDeviceManagersRescan())
}

export function resumeBackgroundAfterVisible(): void {
  void tftBackground.get().then((m) => m.resumeBackgroundAfterVisible())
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
