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
