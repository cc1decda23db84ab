// Device listing commands shared by the device managers and the debug panel.
import { invoke } from '../bridge/ipc'

export interface HidDeviceInfo {
  vendor_id: number
  product_id: number
  serial_number: string | null
  manufacturer_string: string | null
  product_string: string | null
  device_path: string
}

export interface WinUsbDeviceInfo {
  vendor_id: number
  product_id: number
  bus_number: number
  address: number
  product_string: string | null
  manufacturer_string: string | null
  serial_number: string | null
  device_path: string
}

/** Every HID interface the back end can see, of any vendor. */
export const scanHidDevicesDebug = (refresh = true) => invoke<HidDeviceInfo[]>('scan_hid_devices_debug', { refresh })
export const getWinusbDevices = () => invoke<WinUsbDeviceInfo[]>('get_winusb_devices')

// ---- HID devices of the maker (vendor 0xF799) ----

export const scanHidDevices = (refresh = true) => invoke<HidDeviceInfo[]>('scan_hid_devices', { refresh })
/** Answers the serial number the device is now open under. */
export const connectHidDevice = (serialNumber: string) =>
  invoke<string>('connect_hid_device_by_serial', { serialNumber })
export const disconnectHidDevice = (serialNumber: string) =>
  invoke<null>('disconnect_hid_device_by_serial', { serialNumber })
/** One report; byte 0 is the report id. Answers the bytes written. */
export const writeHidDevice = (serialNumber: string, data: number[]) =>
  invoke<number>('write_to_hid_device_by_serial', { serialNumber, data })
/** What became of one group of a group write: `error` as a single write of the failed report would have failed. */
export interface HidGroupWrite {
  written: number
  error: string | null
}
/**
 * Groups of reports in one call, written in order; the first failed report
 * skips the rest of its group and the next group goes on. Answers one entry
 * per group. Every group holds at least one report.
 */
export function writeHidReportGroups(
  serialNumber: string,
  groups: readonly (readonly ArrayLike<number>[])[],
): Promise<HidGroupWrite[]> {
  const lengths = groups.flatMap((g) => g.map((r) => r.length))
  const data = new Uint8Array(lengths.reduce((sum, n) => sum + n, 0))
  let at = 0
  for (const report of groups.flat()) {
    data.set(report, at)
    at += report.length
  }
  return invoke<HidGroupWrite[]>('write_report_groups_to_hid_device_by_serial', {
    serialNumber,
    data,
    lengths,
    groups: groups.map((g) => g.length),
  })
}
/** One input report of at most `bufSize` bytes; empty when none came within the time. */
export const readHidDevice = (serialNumber: string, bufSize: number, timeoutMs: number) =>
  invoke<number[]>('read_from_hid_device_by_serial', { serialNumber, bufSize, timeoutMs })

// ---- WinUSB screens ----

/** Answers the device key once the screen accepted the readiness probe. */
export const connectWinusbDevice = (serialNumber: string) =>
  invoke<string>('connect_winusb_device_by_serial', { serialNumber })
export const disconnectWinusbDevice = (serialNumber: string) =>
  invoke<null>('disconnect_winusb_device_by_serial', { serialNumber })
/** Writes to bulk OUT 0x02, or to `endpointOut` when given. Answers the bytes written. */
export function writeWinusbDevice(serialNumber: string, data: number[], endpointOut?: number): Promise<number> {
  if (typeof endpointOut === 'number') {
    return invoke<number>('write_to_winusb_device_by_serial_with_endpoint', { serialNumber, endpointOut, data })
  }
  return invoke<number>('write_to_winusb_device_by_serial', { serialNumber, data })
}
