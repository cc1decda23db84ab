// The device managers of both families, rescanned together: after start-up,
// on every device change the back end reports, and on request.
import { listen } from '../bridge/ipc'
import { createDeviceManagers, DEVICE_MANAGER_START_DELAY_MS, type DeviceManagers } from '../logic/deviceManagers'
import { pageWasReloaded } from '../shell/firstShow'
import type { WinUsbDeviceInfo } from '../api/devices'
import { addReadingsReader } from './useHardware'
import { useHidDevice } from './useHidDevice'
import { useWinusbDevice } from './useWinusbDevice'

export const DEVICE_TOPOLOGY_EVENT = 'device-topology-changed'

let shared: DeviceManagers | null = null

export function useDeviceManagers(): DeviceManagers {
  if (!shared) {
    const winusb = useWinusbDevice()
    const hid = useHidDevice()
    // A connected device may be fed with the readings (a display's sensor
    // packets, a screen's widgets): while one is, the poll goes on with the
    // window in the tray.
    addReadingsReader(() => hid.connectedDevices.value.length > 0 || winusb.connectedDevices.value.length > 0)
    shared = createDeviceManagers<WinUsbDeviceInfo>({
      hid,
      winusb: {
        scanAndManageDevices: () => winusb.scanAndManageDevices(),
        get discovered() {
          return winusb.discoveredDevices.value
        },
        get connectedKeys() {
          return winusb.connectedDevices.value.map((d) => d.deviceKey)
        },
        getWinUsbDeviceKey: winusb.getWinUsbDeviceKey,
      },
      onTopologyChanged: (handler) => listen(DEVICE_TOPOLOGY_EVENT, handler),
      // The wait is for the back end's start; a page loaded again finds it
      // running, with its devices open.
      startDelayMs: pageWasReloaded() ? 0 : DEVICE_MANAGER_START_DELAY_MS,
    })
  }
  return shared
}

export const startDeviceManagers = () => useDeviceManagers().startDeviceManagers()
export const stopDeviceManagers = () => useDeviceManagers().stopDeviceManagers()
export const rescanAllDeviceManagers = () => useDeviceManagers().rescanAllDeviceManagers()
export const requestDeviceManagersRescan = () => useDeviceManagers().requestDeviceManagersRescan()
