import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { HidDeviceInfo } from '../api/devices'
import type { MetricValues } from '../logic/hardwareData'
import { createHidManager, createHidSensorSender, type HidApi } from './useHidDevice'

const row = (serial: string, pid: number, path = `/dev/${serial}`): HidDeviceInfo => ({
  vendor_id: 0xf799,
  product_id: pid,
  serial_number: serial,
  manufacturer_string: null,
  product_string: 'Display',
  device_path: path,
})

// The back end's side of the HID commands, over a list of plugged devices.
function backEnd() {
  const plugged: HidDeviceInfo[] = []
  const writes: Array<[string, number[]]> = []
  const failing = new Set<string>()
  const calls: string[] = []
  const api: HidApi = {
    scanHidDevices: async () => [...plugged],
    connectHidDevice: async (s) => {
      calls.push(`connect ${s}`)
      return s
    },
    disconnectHidDevice: async (s) => {
      calls.push(`disconnect ${s}`)
      return null
    },
    writeHidDevice: async (s, data) => {
      if (failing.has(s)) throw `HID 写入失败: ${s}`
      writes.push([s, data])
      return data.length
    },
    writeHidReportGroups: async () => [],
  }
  return { api, plugged, writes, failing, calls }
}

const values = (temperature: number, fan: number): MetricValues => ({
  cpu: { usage: 30, temperature, power: 45, frequency: 4000, fan },
  gpu: { usage: 0, temperature: 0, power: 0, fan: 0 },
})

beforeEach(() => {
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('HID manager', () => {
  it('connects what appeared, keeps what stays and disconnects what vanished', async () => {
    const b = backEnd()
    const m = createHidManager(b.api)
    b.plugged.push(row('D1', 0x4707), row('D1', 0x4707, '/dev/other'), row('C1', 0x470a), row('X1', 0x4799))
    await m.scanAndManageDevices()
    expect(m.connectedDevices.value.map((d) => d.deviceKey)).toEqual(['D1', 'C1'])
    b.plugged.splice(0, 2)
    b.plugged.push(row('D2', 0x4712))
    await m.scanAndManageDevices()
    expect(m.connectedDevices.value.map((d) => d.deviceKey)).toEqual(['C1', 'D2'])
    expect(b.calls).toEqual(['connect D1', 'connect C1', 'disconnect D1', 'connect D2'])
    b.plugged.length = 0
    await m.scanAndManageDevices()
    expect(m.connectedDevices.value).toEqual([])
  })

  it('a failing scan empties the list and disconnects everything; overlapping scans run once', async () => {
    const b = backEnd()
    const m = createHidManager(b.api)
    b.plugged.push(row('D1', 0x4707))
    await Promise.all([m.scanAndManageDevices(), m.scanAndManageDevices()])
    expect(b.calls).toEqual(['connect D1'])
    b.api.scanHidDevices = async () => {
      throw 'HID 管理器未初始化'
    }
    await m.scanAndManageDevices()
    expect(console.error).toHaveBeenCalledWith('[HID] 扫描设备失败: HID 管理器未初始化')
    expect(m.connectedDevices.value).toEqual([])
  })
})

describe('HID sensor passes', () => {
  async function rig(rows: HidDeviceInfo[]) {
    const b = backEnd()
    const m = createHidManager(b.api)
    b.plugged.push(...rows)
    await m.scanAndManageDevices()
    const sleeps: number[] = []
    const send = createHidSensorSender(
      () => m,
      async (ms) => void sleeps.push(ms),
    )
    return { b, m, send, sleeps }
  }

  it('each display gets its own layout; the controller gets nothing', async () => {
    const r = await rig([row('A', 0x4707), row('K', 0x470a), row('C', 0x4712)])
    await r.send(values(61, 1500))
    expect(r.b.writes).toEqual([
      ['A', [1, 1, 61, 30, 45, 5, 220]],
      ['C', [1, 1, 61, 30, 0, 45, 5, 220]],
    ])
  })

  it('only the first 0x4710 gets the start-up brightness, three times 500 ms apart, in the first pass', async () => {
    const r = await rig([row('B1', 0x4710), row('B2', 0x4710)])
    await r.send(values(50, 1000))
    await r.send(values(51, 1000))
    expect(r.b.writes).toEqual([
      ['B1', [1, 4, 4]],
      ['B1', [1, 4, 4]],
      ['B1', [1, 4, 4]],
      ['B1', [1, 1, 50, 3, 232]],
      ['B2', [1, 1, 50, 3, 232]],
      ['B1', [1, 1, 51, 3, 232]],
      ['B2', [1, 1, 51, 3, 232]],
    ])
    expect(r.sleeps).toEqual([500, 500])
  })

  it('each display remembers the brightness it took last, start-up and chosen levels alike', async () => {
    const r = await rig([row('B1', 0x4710), row('B2', 0x4710)])
    expect(r.m.lastBrightnessLevel('B1')).toBeNull()
    await r.send(values(50, 1000))
    expect([r.m.lastBrightnessLevel('B1'), r.m.lastBrightnessLevel('B2')]).toEqual([4, null])
    await r.m.sendCommand('B1', [1, 4, 3])
    r.b.failing.add('B1')
    await expect(r.m.sendCommand('B1', [1, 4, 1])).rejects.toBe('HID 写入失败: B1')
    await r.m.sendCommand('B2', [1, 4, 0])
    expect([r.m.lastBrightnessLevel('B1'), r.m.lastBrightnessLevel('B2')]).toEqual([3, 0])
  })

  it('a failed start-up brightness is tried again in the next pass', async () => {
    const r = await rig([row('B1', 0x4710)])
    r.b.failing.add('B1')
    await expect(r.send(values(50, 0))).rejects.toBe('HID 写入失败: B1')
    r.b.failing.clear()
    await r.send(values(50, 0))
    expect(r.b.writes.map(([, d]) => d[1])).toEqual([4, 4, 4, 1])
  })

  it('a display whose write fails does not keep the others from theirs; the pass still fails', async () => {
    const r = await rig([row('A1', 0x4707), row('A2', 0x4707), row('A3', 0x4707)])
    r.b.failing.add('A2')
    await expect(r.send(values(70, 0))).rejects.toBe('HID 写入失败: A2')
    expect(r.b.writes.map(([k]) => k)).toEqual(['A1', 'A3'])
  })

  it('a display disconnected during the pass is skipped', async () => {
    const r = await rig([row('A1', 0x4707), row('A2', 0x4707)])
    const write = r.b.api.writeHidDevice
    r.b.api.writeHidDevice = async (s, d) => {
      const n = await write(s, d)
      if (s === 'A1') await r.m.disconnectDeviceByKey('A2')
      return n
    }
    await r.send(values(70, 0))
    expect(r.b.writes.map(([k]) => k)).toEqual(['A1'])
  })
})
