// Background services of the device pages. The shell starts and stops them in
// its fixed order; each lands with its own page and replaces its stub here.
import { useDeviceDebug } from '../composables/useDeviceDebug'

export { startHardwarePolling, stopHardwarePolling } from '../composables/useHardware'

export async function startDeviceManagers(): Promise<void> {}
export function stopDeviceManagers(): void {}
export function requestDeviceManagersRescan(): void {}

export async function startTftBackgroundService(): Promise<void> {}
export function stopTftBackgroundService(): void {}
export function resumeBackgroundAfterVisible(): void {}

export async function startControllerLighting(): Promise<void> {}
export function stopControllerLighting(): void {}

export function handleTftSystemResumed(): void {}

/** A screen whose bulk transfer failed: release it and look again. */
export function disconnectScreenAfterIoError(_deviceKey: string): void {
  requestDeviceManagersRescan()
}


export function hideDeviceDebugPanel(): void {
  useDeviceDebug().hide()
}
