import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { shallowRef } from 'vue'
import { createControllerLighting } from './useControllerLighting'
import { useFanControllerStore } from '../stores/fanControllerStore'
import type { ColourFeeds } from '../logic/colourFeeds'

const controller = (key: string) => ({ deviceInfo: { product_id: 0x470a }, deviceKey: key })
const display = (key: string) => ({ deviceInfo: { product_id: 0x4710 }, deviceKey: key })

function setup(effect: number | null = 0) {
  const store = useFanControllerStore()
  const devices = shallowRef<{ deviceInfo: { product_id: number }; deviceKey: string }[]>([])
  const sent: { key: string; packet: number[] }[] = []
  let failing = false
  const engines: { key: string; running: boolean }[] = []
  const released = { audio: 0, screen: 0, all: 0 }
  const feeds = {
    releaseAudioFeed: () => void released.audio++,
    releaseScreenFeed: () => void released.screen++,
    releaseAllFeeds: async () => void released.all++,
  } as unknown as ColourFeeds
  const service = createControllerLighting({
    hid: () =>
      ({
        connectedDevices: devices,
        sendCommand: async (key: string, packet: number[]) => {
          if (failing) throw new Error('设备未连接: ' + key)
          sent.push({ key, packet: [...packet] })
          return packet.length
        },
      }) as never,
    store: () => store,
    feeds,
    makeEngine: (key) => {
      const e = { key, running: false }
      engines.push(e)
      return { startEngine: () => void (e.running = true), stopEngine: () => void (e.running = false) }
    },
    makeCanvas: () => ({ width: 640, height: 640 }) as unknown as OffscreenCanvas,
    runningEffect: () => effect,
  })
  const running = () => engines.filter((e) => e.running).map((e) => e.key)
  return { store, devices, sent, engines, running, released, service, fail: (v: boolean) => (failing = v) }
}

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
})
afterEach(() => vi.useRealTimers())

describe('controller lighting service', () => {
  it('sends the base effect once per connection', async () => {
    const t = setup()
    t.devices.value = [controller('K1')]
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(6000)
    expect(t.sent.map((s) => s.packet.slice(0, 3))).toEqual([[1, 0, 170]])
    t.devices.value = []
    await vi.advanceTimersByTimeAsync(2000)
    t.devices.value = [controller('K1')]
    await vi.advanceTimersByTimeAsync(2000)
    expect(t.sent.length).toBe(2)
    t.service.stopControllerLighting()
  })

  it('a failed send is tried again at the next evaluation', async () => {
    const t = setup()
    t.devices.value = [controller('K1')]
    t.fail(true)
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(100)
    t.fail(false)
    expect(t.sent).toEqual([])
    await vi.advanceTimersByTimeAsync(2000)
    expect(t.sent.length).toBe(1)
    t.service.stopControllerLighting()
  })

  it('with two controllers only the first is served', async () => {
    const t = setup()
    t.devices.value = [display('D1'), controller('K2'), controller('K3')]
    t.store.setActivePanelName('color')
    t.store.setAvailableIoPorts([5, 5])
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(100)
    expect(new Set(t.sent.map((s) => s.key))).toEqual(new Set(['K2']))
    expect(t.sent.map((s) => s.packet.slice(0, 3))).toEqual([
      [1, 2, 0],
      [1, 2, 1],
    ])
    t.service.stopControllerLighting()
  })

  it('curtain: a background engine while the page is closed; the claim stops it, the release brings one back', async () => {
    const t = setup()
    t.store.setActivePanelName('curtain')
    t.devices.value = [controller('K1')]
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(100)
    expect(t.running()).toEqual(['K1'])
    expect(t.sent).toEqual([])
    t.service.claimCurtainForeground(' K1 ')
    expect(t.running()).toEqual([])
    await vi.advanceTimersByTimeAsync(4000)
    expect(t.running()).toEqual([])
    await t.service.releaseCurtainForeground('K1')
    expect(t.running()).toEqual(['K1'])
    expect(t.engines.length).toBe(2)
    // Claims of nothing are ignored.
    t.service.claimCurtainForeground('  ')
    expect(t.running()).toEqual(['K1'])
    t.service.stopControllerLighting()
    expect(t.running()).toEqual([])
    expect(t.service.hasCanvas()).toBe(false)
    expect(t.released.all).toBe(1)
  })

  it('following the external lighting signal stops the engine and sends no configuration', async () => {
    const t = setup(6)
    t.store.setActivePanelName('curtain')
    t.devices.value = [controller('K1')]
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(100)
    t.store.setExternalSignal('lighting', true)
    await vi.advanceTimersByTimeAsync(100)
    expect(t.running()).toEqual([])
    expect(t.released.screen).toBe(1)
    t.store.setActivePanelName('base')
    await vi.advanceTimersByTimeAsync(4000)
    expect(t.sent).toEqual([])
    t.service.stopControllerLighting()
  })

  it('unplugging the controller stops the engine and releases its feed', async () => {
    const t = setup(5)
    t.store.setActivePanelName('curtain')
    t.devices.value = [controller('K1')]
    t.service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(100)
    t.devices.value = []
    await vi.advanceTimersByTimeAsync(100)
    expect(t.running()).toEqual([])
    expect(t.released).toMatchObject({ audio: 1, screen: 0 })
    t.service.stopControllerLighting()
  })
})
