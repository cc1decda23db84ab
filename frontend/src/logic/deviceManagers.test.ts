import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createDeviceManagers, WINUSB_RETRY_RESCAN_MS } from './deviceManagers'

// Managers over a pretend bus: `present` screens are listed, the ones in
// `refusing` fail to connect.
function rig(startDelayMs?: number) {
  const present: string[] = []
  const refusing = new Set<string>()
  let connected: string[] = []
  let discovered: string[] = []
  const scans = { hid: 0, winusb: 0 }
  let topology: (() => void) | null = null
  const managers = createDeviceManagers<string>({
    hid: { scanAndManageDevices: async () => void scans.hid++ },
    winusb: {
      async scanAndManageDevices() {
        scans.winusb++
        discovered = [...present]
        connected = discovered.filter((k) => !refusing.has(k))
      },
      get discovered() {
        return discovered
      },
      get connectedKeys() {
        return connected
      },
      getWinUsbDeviceKey: (k) => k,
    },
    onTopologyChanged: async (h) => {
      topology = h
      return () => (topology = null)
    },
    startDelayMs,
  })
  return { managers, present, refusing, scans, fireTopology: () => topology?.(), subscribed: () => topology !== null }
}

// One listed screen that will not connect, after a first rescan.
async function rigWithRefusingScreen() {
  const r = rig()
  r.present.push('S1')
  r.refusing.add('S1')
  await r.managers.rescanAllDeviceManagers()
  return r
}

describe('device managers', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('waits 2 s, rescans once, then follows device changes; a second start does nothing', async () => {
    const r = rig()
    const started = r.managers.startDeviceManagers()
    await vi.advanceTimersByTimeAsync(1999)
    // A change before the first rescan finished is not followed yet.
    r.fireTopology()
    expect(r.scans).toEqual({ hid: 0, winusb: 0 })
    await vi.advanceTimersByTimeAsync(1)
    await started
    expect(r.scans).toEqual({ hid: 1, winusb: 1 })
    await r.managers.startDeviceManagers()
    r.fireTopology()
    await vi.advanceTimersByTimeAsync(0)
    expect(r.scans).toEqual({ hid: 2, winusb: 2 })
    r.managers.stopDeviceManagers()
    expect(r.subscribed()).toBe(false)
  })

  it('started by a page loaded again, rescans at once and follows device changes', async () => {
    const r = rig(0)
    await r.managers.startDeviceManagers()
    expect(r.scans).toEqual({ hid: 1, winusb: 1 })
    expect(r.subscribed()).toBe(true)
  })

  it('with no screen present no retry is scheduled', async () => {
    const r = rig()
    await r.managers.rescanAllDeviceManagers()
    expect(r.managers.retryPending).toBe(false)
  })

  it('retries a listed screen that will not connect every 4 s, with one timer at a time', async () => {
    const r = await rigWithRefusingScreen()
    expect(r.managers.retryPending).toBe(true)
    await vi.advanceTimersByTimeAsync(2000)
    // A rescan in between neither adds a timer nor moves the pending one.
    await r.managers.rescanAllDeviceManagers()
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS - 2000)
    expect(r.scans.winusb).toBe(3)
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS)
    expect(r.scans.winusb).toBe(4)
    expect(r.scans.hid).toBe(4)
    // It connects: no more retries.
    r.refusing.clear()
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS)
    expect(r.managers.retryPending).toBe(false)
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS * 3)
    expect(r.scans.winusb).toBe(5)
  })

  it('a rescan that connects more screens cancels the pending retry', async () => {
    const r = await rigWithRefusingScreen()
    r.refusing.clear()
    await r.managers.rescanAllDeviceManagers()
    expect(r.managers.retryPending).toBe(false)
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS * 2)
    expect(r.scans.winusb).toBe(2)
  })

  it('stopping cancels the retry', async () => {
    const r = await rigWithRefusingScreen()
    r.managers.stopDeviceManagers()
    await vi.advanceTimersByTimeAsync(WINUSB_RETRY_RESCAN_MS * 2)
    expect(r.scans.winusb).toBe(1)
  })
})
