// Background services of the device pages. The shell starts and stops them in
// its fixed order.
import { useDeviceDebug } from '../composables/useDeviceDebug'

export { startHardwarePolling, stopHardwarePolling } from '../composables/useHardware'
export {
  startDeviceManagers,
  stopDeviceManagers,
  requestDeviceManagersRescan,
} from '../composables/useDeviceManagers'
export { handleTftSystemResumed, handleWinusbIoError } from '../composables/useTftSystemEvents'
export { startControllerLighting, stopControllerLighting } from '../composables/useControllerLighting'

export {
  startTftBackgroundService,
  stopTftBackgroundService,
  resumeBackgroundAfterVisible,
} from '../composables/tftBackground'

export function hideDeviceDebugPanel(): void {
  useDeviceDebug().hide()
}
