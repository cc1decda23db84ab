import { describe, expect, it } from 'vitest'
import type { WinUsbDeviceInfo } from '../api/devices'
import {
  buildTftBrightnessPacket,
  filterWinUsbScan,
  formatWinUsbDeviceInfo,
  getTftProfile,
  nextTftRotation,
  normalizeTftDeviceKey,
  tftFirstDefaultThemeFile,
  tftImageFormat,
  tftNativeMp4Fps,
  tftRgb888Bgr,
  tftRotationStep,
  type TftDeviceProfile,
} from './tftDevice'

describe('TFT device keys', () => {
  it.each([
    ['USB\\VID_33C3&PID_3064\\TFT0001', 'USB\\VID_33C3&PID_3064\\TFT0001'],
    ['USB\\VID_33C3&PID_3064&MI_00\\7&1a2b&0&0000', 'USB\\VID_33C3&PID_3064\\7&1a2b&0&0000'],
    ['usb/vid_33c3&pid_3064&mi_01/TFT0001', 'usb\\vid_33c3&pid_3064\\TFT0001'],
    ['\\\\?\\USB\\VID_5AD2&PID_4010\\S1\\', '?\\USB\\VID_5AD2&PID_4010\\S1'],
    ['  TFT0001  ', 'TFT0001'],
    ['', ''],
    [null, ''],
  ])('%j → %j', (text, key) => {
    expect(normalizeTftDeviceKey(text)).toBe(key)
  })
})

const screen = (path: string, pid = 0x3064, vid = 0x33c3): WinUsbDeviceInfo => ({
  vendor_id: vid,
  product_id: pid,
  bus_number: 1,
  address: 2,
  product_string: null,
  manufacturer_string: null,
  serial_number: null,
  device_path: path,
})

describe('WinUSB scan filter', () => {
  it('keeps one row per key, in key form, and only WinUSB catalogue screens', () => {
    const rows = [
      screen('USB\\VID_33C3&PID_3064&MI_00\\A'),
      screen('USB\\VID_33C3&PID_3064&MI_01\\A'),
      screen('USB\\VID_F799&PID_4707\\H', 0x4707, 0xf799),
      screen('USB\\VID_1234&PID_3064\\X', 0x3064, 0x1234),
      screen(''),
      screen('USB\\VID_5AD2&PID_4010\\B', 0x4010, 0x5ad2),
    ]
    expect(filterWinUsbScan(rows).map((r) => r.device_path)).toEqual([
      'USB\\VID_33C3&PID_3064\\A',
      'USB\\VID_5AD2&PID_4010\\B',
    ])
    expect(filterWinUsbScan(null)).toEqual([])
  })

  it('formats a row for the log', () => {
    expect(formatWinUsbDeviceInfo({ ...screen('USB\\X&MI_00\\S'), product_string: 'TFT' })).toBe(
      'TFT [VID:0x33C3, PID:0x3064, Key:USB\\X\\S]',
    )
  })
})

describe('TFT profiles', () => {
  it.each([
    [0x3064, 2, true, 20, '640x480px01.mp4'],
    [0x3070, 2, true, 15, '480x800px01.mp4'],
    [0x4010, 3, false, 60, '640x480px01.mp4'],
    // Unknown and missing products get the first screen's profile.
    [0x9999, 2, true, 20, '640x480px01.mp4'],
    [undefined, 2, true, 20, '640x480px01.mp4'],
  ])('product %s: format %d, BGR %s, %d fps, first theme %s', (pid, format, bgr, fps, first) => {
    const p = getTftProfile(pid)
    expect([tftImageFormat(p), tftRgb888Bgr(p), tftNativeMp4Fps(p), tftFirstDefaultThemeFile(p)]).toEqual([
      format,
      bgr,
      fps,
      first,
    ])
  })

  it('fills the defaults a profile leaves out', () => {
    const bare: TftDeviceProfile = { productPid: 1, defaultThemes: [], defaultRotate: 0, nativeMp4MaxFps: 500 }
    expect([tftImageFormat(bare), tftRgb888Bgr(bare), tftNativeMp4Fps(bare), tftFirstDefaultThemeFile(bare)]).toEqual(
      [1, false, 60, '640x480px01.mp4'],
    )
  })
})

describe('rotation', () => {
  const full = getTftProfile(0x3064)
  const half: TftDeviceProfile = { ...full, allowedRotates: [0, 180] }
  const odd: TftDeviceProfile = { ...full, allowedRotates: [90], defaultRotate: 90 }

  it.each([
    [full, 0, 1, 90],
    [full, 0, -1, 270],
    [full, 270, 1, 0],
    [half, 0, 1, 180],
    [half, 180, -1, 0],
    [half, 90, 1, 0],
    [odd, 90, 1, 90],
    [odd, 0, 1, 90],
  ] as const)('step %#', (profile, current, direction, next) => {
    expect(nextTftRotation(current, direction, profile)).toBe(next)
  })

  it('steps by 180 when two or fewer rotations are allowed', () => {
    expect(tftRotationStep(full)).toBe(90)
    expect(tftRotationStep(half)).toBe(180)
  })
})

describe('brightness', () => {
  it.each([
    [85, [0xd0, 0xc0, 0xc0, 0xa1, 5, 0, 0, 0, 85, 0, 0, 0, 0, 0, 0, 0]],
    [40.6, [0xd0, 0xc0, 0xc0, 0xa1, 5, 0, 0, 0, 41, 0, 0, 0, 0, 0, 0, 0]],
    [250, [0xd0, 0xc0, 0xc0, 0xa1, 5, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0]],
    [-3, [0xd0, 0xc0, 0xc0, 0xa1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
  ])('packet for %d', (value, bytes) => {
    expect(buildTftBrightnessPacket(value)).toEqual(bytes)
  })
})
