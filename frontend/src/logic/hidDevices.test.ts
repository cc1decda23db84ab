import { describe, expect, it } from 'vitest'
import type { HidDeviceInfo } from '../api/devices'
import { filterHidScan, formatHidDeviceInfo, getHidDeviceKey } from './hidDevices'

const row = (serial: string | null, path: string, pid = 0x4707, vid = 0xf799): HidDeviceInfo => ({
  vendor_id: vid,
  product_id: pid,
  serial_number: serial,
  manufacturer_string: 'ZEPHYRLINE',
  product_string: 'Digital Display',
  device_path: path,
})

describe('HID scan filter', () => {
  it.each([
    ['two interfaces with one serial', [row('D1', '/dev/hidraw0'), row('D1', '/dev/hidraw1')], ['/dev/hidraw0']],
    ['two rows with one path', [row('D1', '/dev/hidraw0'), row('D2', '/dev/hidraw0')], ['/dev/hidraw0']],
    ['empty paths do not collide', [row('D1', ''), row('D2', '')], ['', '']],
    ['no or blank serial', [row(null, '/a'), row('  ', '/b'), row(' D3 ', '/c')], ['/c']],
    ['product not in the catalogue', [row('X1', '/a', 0x4799), row('D1', '/b')], ['/b']],
    ['shared product id, other vendor', [row('X1', '/a', 0x4707, 0x1234)], []],
    // A dropped row does not hide a later supported one with its serial.
    ['unknown product first', [row('D1', '/a', 0x4799), row('D1', '/b')], ['/b']],
  ])('%s', (_name, rows, paths) => {
    expect(filterHidScan(rows).map((r) => r.device_path)).toEqual(paths)
  })

  it('keys and log names', () => {
    expect(getHidDeviceKey(row(' D1 ', ''))).toBe('D1')
    expect(formatHidDeviceInfo(row('D1', '', 0x4710))).toBe('Digital Display [VID:0xF799, PID:0x4710]')
    expect(formatHidDeviceInfo({ ...row('D1', ''), product_string: null, manufacturer_string: null })).toBe(
      '未知设备 [VID:0xF799, PID:0x4707]',
    )
  })
})
