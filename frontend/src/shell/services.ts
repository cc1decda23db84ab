// Background services of the device pages. The shell starts and stops them in
// its fixed order; each lands with its own page and replaces its stub here.
import { useDeviceDebug } from '../composables/useDeviceDebug'

export { startHardwarePolling, stopHardwarePolling } from '../composables/useHardware'
export {
  startDeviceManagers,
  stopDeviceManagers,
  requestDeviceManagersRescan,
} from '../composables/useDeviceManagers'
export { handleTftSystemResumed, handleWinusbIoError } from '../composables/useTftSystemEvents'
export { startControllerLighting, stopControllerLighting } from '../composables/useControllerLighting'

export async function startTftBackgroundService(): Promise<void> {}
export function stopTftBackgroundService(): void {}
export function resumeBackgroundAfterVisible(): void {}

export function hideDeviceDebugPanel(): void {
  useDeviceDebug().hide()
}
