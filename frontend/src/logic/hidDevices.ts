// Which HID rows the front end manages, and how it names them in logs.
import type { HidDeviceInfo } from '../api/devices'
import { findProduct, toHex4 } from './productCatalogue'

/** The key of a HID row: its serial number trimmed, or "" without one. */
export function getHidDeviceKey(row: Pick<HidDeviceInfo, 'serial_number'>): string {
  return (row.serial_number ?? '').trim()
}

/**
 * One row per supported device, in the back end's order: rows without a
 * serial number go, a device listed once per interface (same serial or same
 * path) is kept once, and only catalogue products (vendor and product id
 * together) stay.
 */
export function filterHidScan(rows: readonly HidDeviceInfo[]): HidDeviceInfo[] {
  const serials = new Set<string>()
  const paths = new Set<string>()
  const kept: HidDeviceInfo[] = []
  for (const row of rows) {
    const key = getHidDeviceKey(row)
    if (key === '') continue
    const path = row.device_path ?? ''
    if (serials.has(key) || (path !== '' && paths.has(path))) continue
    if (!findProduct(row.vendor_id, row.product_id)) continue
    serials.add(key)
    if (path !== '') paths.add(path)
    kept.push(row)
  }
  return kept
}

export function formatHidDeviceInfo(row: HidDeviceInfo): string {
  const name = row.product_string || row.manufacturer_string || '未知设备'
  return `${name} [VID:${toHex4(row.vendor_id)}, PID:${toHex4(row.product_id)}]`
}
