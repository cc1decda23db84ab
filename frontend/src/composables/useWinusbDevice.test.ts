import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { WinUsbDeviceInfo } from '../api/devices'
import { createWinusbManager, type WinUsbApi } from './useWinusbDevice'
import { createTftSystemEvents } from './useTftSystemEvents'

const KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'
const screen = (path: string, pid = 0x3064, vid = 0x33c3): WinUsbDeviceInfo => ({
  vendor_id: vid,
  product_id: pid,
  bus_number: 1,
  address: 2,
  product_string: 'TFT',
  manufacturer_string: null,
  serial_number: null,
  device_path: path,
})

function backEnd() {
  const plugged: WinUsbDeviceInfo[] = []
  const calls: string[] = []
  const refuseWrites = new Set<string>()
  const api: WinUsbApi = {
    getWinusbDevices: async () => [...plugged],
    connectWinusbDevice: async (k) => {
      calls.push(`connect ${k}`)
      return k
    },
    disconnectWinusbDevice: async (k) => {
      calls.push(`disconnect ${k}`)
      return null
    },
    writeWinusbDevice: async (k, data) => {
      if (refuseWrites.has(k)) throw 'WinUSB 写入失败: 设备已断开'
      calls.push(`write ${k} ${data[8]}`)
      return data.length
    },
  }
  return { api, plugged, calls, refuseWrites }
}

const quiet = () => {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
}

describe('WinUSB manager', () => {
  beforeEach(quiet)
  afterEach(() => vi.restoreAllMocks())

  it('connects a screen with its stored brightness and keys it by its path without the interface part', async () => {
    const b = backEnd()
    const m = createWinusbManager(b.api, () => 60)
    b.plugged.push(screen('USB\\VID_33C3&PID_3064&MI_00\\TFT0001'), screen('USB\\VID_F799&PID_4707\\H', 0x4707, 0xf799))
    await m.scanAndManageDevices()
    expect(m.connectedDevices.value.map((d) => d.deviceKey)).toEqual([KEY])
    expect(m.isDeviceConnectedByKey('USB/VID_33C3&PID_3064&MI_01/TFT0001')).toBe(true)
    expect(b.calls).toEqual([`connect ${KEY}`, `write ${KEY} 60`])
  })

  it('a screen that refuses the brightness after connecting is released and not listed', async () => {
    const b = backEnd()
    const m = createWinusbManager(b.api, () => 85)
    b.plugged.push(screen(KEY))
    b.refuseWrites.add(KEY)
    await m.scanAndManageDevices()
    expect(m.connectedDevices.value).toEqual([])
    expect(b.calls).toEqual([`connect ${KEY}`, `disconnect ${KEY}`])
    expect(console.error).toHaveBeenCalledWith(
      '[WinUSB] 连接后亮度确认失败，断开句柄以免假在线: WinUSB 写入失败: 设备已断开',
    )
  })

  it('requests during a run fold into one more run', async () => {
    const b = backEnd()
    const m = createWinusbManager(b.api, () => 85)
    let scans = 0
    const list = b.api.getWinusbDevices
    b.api.getWinusbDevices = async () => {
      scans++
      return list()
    }
    await Promise.all([m.scanAndManageDevices(), m.scanAndManageDevices(), m.scanAndManageDevices()])
    await vi.waitFor(() => expect(m.scanning.value).toBe(false))
    expect(scans).toBe(2)
  })

  it('wake restores the brightness of every screen and names the ones that refused', async () => {
    const b = backEnd()
    const m = createWinusbManager(b.api, (k) => (k.endsWith('A') ? 30 : 90))
    const failed = await m.restoreBrightnessAfterWake([
      { key: 'USB\\X\\A', pid: 0x3064 },
      { key: 'USB\\X\\B&MI_00', pid: 0x4010 },
      { key: 'H', pid: 0x4707 },
    ])
    expect(failed).toEqual([])
    expect(b.calls).toEqual(['write USB\\X\\A 30', 'write USB\\X\\B 90'])
    b.refuseWrites.add('USB\\X\\B')
    expect(await m.restoreBrightnessAfterWake([{ key: 'USB\\X\\B', pid: 0x4010 }])).toEqual(['USB\\X\\B'])
  })
})

describe('TFT system events', () => {
  beforeEach(() => {
    quiet()
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  async function rig() {
    const b = backEnd()
    const m = createWinusbManager(b.api, () => 85)
    b.plugged.push(screen(KEY), screen('USB\\VID_5AD2&PID_4010\\S2', 0x4010, 0x5ad2))
    await m.scanAndManageDevices()
    b.calls.length = 0
    const log: string[] = []
    const events = createTftSystemEvents({
      manager: () => m,
      requestRescan: () => log.push('rescan'),
      hooks: {
        releaseViewportHold: (k) => log.push(`release ${k}`),
        reissueViewportSessions: () => log.push('reissue'),
        resumeAfterSleep: () => log.push('resume'),
        resumeOpenPages: () => log.push('pages'),
      },
    })
    return { b, m, events, log }
  }

  it('an io error drops a connected screen once per key in 5 s', async () => {
    const r = await rig()
    await r.events.handleWinusbIoError(` ${KEY} `)
    expect(r.log).toEqual([`release ${KEY}`, 'rescan'])
    expect(r.m.isDeviceConnectedByKey(KEY)).toBe(false)
    // Reconnected by the rescan; a second error 3 s after the first is ignored.
    await r.m.scanAndManageDevices()
    vi.advanceTimersByTime(3000)
    await r.events.handleWinusbIoError(KEY)
    expect(r.m.isDeviceConnectedByKey(KEY)).toBe(true)
    vi.advanceTimersByTime(3000)
    await r.events.handleWinusbIoError(KEY)
    expect(r.m.isDeviceConnectedByKey(KEY)).toBe(false)
    expect(r.log).toEqual([`release ${KEY}`, 'rescan', `release ${KEY}`, 'rescan'])
  })

  it('io errors for unknown, empty or non-text keys do nothing', async () => {
    const r = await rig()
    for (const payload of ['', '   ', 42, null, 'USB\\OTHER']) await r.events.handleWinusbIoError(payload)
    expect(r.log).toEqual([])
    expect(r.b.calls).toEqual([])
  })

  it('after wake: brightness back, a refusing screen dropped and rescanned, sessions again, then the pages and senders resume', async () => {
    const r = await rig()
    r.b.refuseWrites.add(KEY)
    const done = r.events.handleTftSystemResumed()
    await vi.advanceTimersByTimeAsync(999)
    expect(r.log).toEqual([`release ${KEY}`, 'rescan', 'reissue'])
    expect(r.events.lastResumeAt()).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(r.log.slice(-2)).toEqual(['pages', 'resume'])
    expect(r.events.lastResumeAt()).toBe(Date.now())
    expect(r.m.connectedDevices.value.map((d) => d.deviceKey)).toEqual(['USB\\VID_5AD2&PID_4010\\S2'])
    const refused = 'WinUSB 写入失败: 设备已断开'
    expect(console.warn).toHaveBeenCalledWith('[TFT] 唤醒后恢复亮度失败', KEY, refused)
  })
})
