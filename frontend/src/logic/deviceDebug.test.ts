// Opening by quick clicks, and scans that never overlap.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createClickCounter, createDebugScanner, deviceSignature, isOurDevice, ourProductName } from './deviceDebug'
import type { HidDeviceInfo } from '../api/devices'

describe('debug panel', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['three quick clicks', [0, 300, 600], 1],
    ['a pause of 800 ms between two pairs', [0, 300, 1100, 1400], 0],
    ['six quick clicks (open, then close)', [0, 100, 200, 300, 400, 500], 2],
    ['each click just inside the gap', [0, 699, 1398], 1],
  ])('%s toggles %i times', async (_name, at, toggles) => {
    const fire = vi.fn()
    const click = createClickCounter(fire)
    let now = 0
    for (const t of at) {
      await vi.advanceTimersByTimeAsync(t - now)
      now = t
      click()
    }
    expect(fire).toHaveBeenCalledTimes(toggles)
  })

  it('scans at once and every 4 s while open; a slow back end never piles scans up', async () => {
    let calls = 0
    const slow = () =>
      new Promise<HidDeviceInfo[]>((res) => {
        calls++
        setTimeout(() => res([]), 9000)
      })
    const lists: unknown[] = []
    const scanner = createDebugScanner({ hid: slow, winusb: () => Promise.reject('gone') }, (l) => lists.push(l), () => {})
    scanner.start()
    scanner.start()
    await vi.advanceTimersByTimeAsync(8500)
    expect(calls).toBe(1)
    await vi.advanceTimersByTimeAsync(600)
    expect(lists).toEqual([{ hid: [], winusb: [] }])
    await vi.advanceTimersByTimeAsync(3000)
    expect(calls).toBe(2)
    scanner.stop()
    await vi.advanceTimersByTimeAsync(20000)
    expect(calls).toBe(2)
  })

  it('knows catalogue devices by vendor and product id together', () => {
    expect(isOurDevice(0xf799, 0x4710)).toBe(true)
    expect(isOurDevice(0x1234, 0x4710)).toBe(false)
    expect(ourProductName(0x33c3, 0x3064)).not.toBe('')
    const row = { vendor_id: 1, product_id: 2, serial_number: null, manufacturer_string: null, product_string: null, device_path: '' }
    expect(deviceSignature('hid', row)).toBe('hid|1|2||')
  })
})
