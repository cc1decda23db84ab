import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { curtainAnimation, runningCurtainEngines, useCurtainEngine, type CurtainEngineDeps } from './useCurtainEngine'
import { createControllerLighting } from './useControllerLighting'
import { useFanControllerStore } from '../stores/fanControllerStore'
import type { ColourFeeds } from '../logic/colourFeeds'
import { shallowRef } from 'vue'

function fakeFeeds() {
  const counts = { audio: 0, screen: 0 }
  const feeds: ColourFeeds = {
    acquireAudioFeed: async () => (counts.audio++, true),
    releaseAudioFeed: () => void (counts.audio > 0 && counts.audio--),
    acquireScreenFeed: async () => (counts.screen++, true),
    releaseScreenFeed: () => void (counts.screen > 0 && counts.screen--),
    releaseAllFeeds: async () => void ((counts.audio = 0), (counts.screen = 0)),
    isAudioFeedInUse: () => counts.audio > 0,
    isScreenFeedInUse: () => counts.screen > 0,
  }
  return { feeds, counts }
}

function harness(connected = true) {
  const sent: { at: number; key: string; packet: number[] }[] = []
  const { feeds, counts } = fakeFeeds()
  const state = { connected, fail: false }
  const deps: CurtainEngineDeps = {
    sendCommand: async (key, packet) => {
      if (state.fail) throw new Error('设备未连接: ' + key)
      sent.push({ at: Date.now(), key, packet })
    },
    isConnected: () => state.connected,
    feeds,
    now: () => Date.now(),
  }
  const canvas = { width: 0, height: 0, getContext: () => null } as unknown as OffscreenCanvas
  const engine = (key = 'K1', interactive = false) =>
    useCurtainEngine({ serialNumber: key, getCanvas: () => canvas, interactive }, deps)
  return { sent, counts, state, deps, engine, canvas }
}

let store: ReturnType<typeof useFanControllerStore>

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  store = useFanControllerStore()
  curtainAnimation.running = null
})
afterEach(() => {
  vi.useRealTimers()
})

describe('curtain engine', () => {
  it('sends each port’s colours every 200 ms, chunked, ports in ascending order', async () => {
    const h = harness()
    store.setAvailableIoPorts([6, 0, 100])
    const e = h.engine()
    e.startEngine()
    expect([h.canvas.width, h.canvas.height]).toEqual([640, 640])
    await vi.advanceTimersByTimeAsync(1000)
    e.stopEngine()
    const heads = h.sent.map((s) => s.packet.slice(0, 6).join(','))
    expect(heads.slice(0, 4)).toEqual(['1,33,1,0,1,9', '1,33,3,0,3,57', '1,33,3,1,3,57', '1,33,3,2,3,36'])
    expect(h.sent.length).toBe(5 * 4)
    const firsts = h.sent.filter((s) => s.packet[2] === 1).map((s) => s.at)
    expect(firsts.slice(1).map((t, i) => t - firsts[i])).toEqual([200, 200, 200, 200])
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.sent.length).toBe(20)
  })

  it('the background engine sends nothing while its controller is not connected', async () => {
    const h = harness(false)
    const e = h.engine()
    e.startEngine()
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.sent).toEqual([])
    h.state.connected = true
    await vi.advanceTimersByTimeAsync(200)
    expect(h.sent.length).toBe(1)
    e.stopEngine()
  })

  it('reports a port’s failure once until it sends again', async () => {
    const h = harness()
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const e = h.engine()
    e.startEngine()
    h.state.fail = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(errors).toHaveBeenCalledTimes(1)
    expect(errors.mock.calls[0][0]).toBe('IO口1单包发送失败:')
    h.state.fail = false
    await vi.advanceTimersByTimeAsync(200)
    h.state.fail = true
    await vi.advanceTimersByTimeAsync(200)
    expect(errors).toHaveBeenCalledTimes(2)
    e.stopEngine()
    errors.mockRestore()
  })

  it('one engine per controller: starting a second stops the first', async () => {
    const h = harness()
    const a = h.engine('K1')
    const b = h.engine('K1')
    const other = h.engine('K2')
    a.startEngine()
    other.startEngine()
    b.startEngine()
    expect(a.isRunning()).toBe(false)
    expect(runningCurtainEngines().sort()).toEqual(['K1', 'K2'])
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.sent.filter((s) => s.key === 'K1').length).toBe(5)
    // The stopped one stopping again leaves the running one registered.
    a.stopEngine()
    expect(runningCurtainEngines()).toContain('K1')
    b.stopEngine()
    other.stopEngine()
    expect(runningCurtainEngines()).toEqual([])
  })

  it('music takes the audio feed once; engines hand it over; another effect releases it', async () => {
    const h = harness()
    store.setActiveModeList(5, 2)
    const a = h.engine()
    a.startEngine()
    await nextTick()
    expect(h.counts.audio).toBe(1)
    a.stopEngine()
    expect(h.counts.audio).toBe(1)
    const b = h.engine()
    b.startEngine()
    expect(h.counts.audio).toBe(1)
    store.setActiveModeList(6, 2)
    await nextTick()
    expect([h.counts.audio, h.counts.screen]).toEqual([0, 1])
    store.setActiveModeList(0, 2)
    await nextTick()
    expect([h.counts.audio, h.counts.screen]).toEqual([0, 0])
    b.stopEngine()
  })

  it('a dragged group blinks cyan and black every sampling; the other ports wait', async () => {
    const h = harness()
    store.setAvailableIoPorts([6, 6])
    const e = h.engine('K1', true)
    e.startEngine()
    e.draggingIoIndex.value = 1
    await vi.advanceTimersByTimeAsync(400)
    const colours = h.sent.map((s) => s.packet.slice(2, 3).concat(s.packet.slice(6, 9)))
    expect(colours).toEqual([
      [2, 0, 192, 255],
      [2, 0, 0, 0],
    ])
    e.stopEngine()
  })
})

describe('hand-over between the page and the background service', () => {
  it('never runs two engines for the controller, and the 200 ms frames go on', async () => {
    const h = harness()
    store.setActivePanelName('curtain')
    const devices = shallowRef([{ deviceInfo: { product_id: 0x470a }, deviceKey: 'K1' }])
    const service = createControllerLighting({
      hid: () => ({ connectedDevices: devices, sendCommand: h.deps.sendCommand }) as never,
      store: () => store,
      feeds: h.deps.feeds,
      makeEngine: (key, getCanvas) => useCurtainEngine({ serialNumber: key, getCanvas, interactive: false }, h.deps),
      makeCanvas: () => ({ width: 0, height: 0 }) as unknown as OffscreenCanvas,
      runningEffect: () => curtainAnimation.running,
    })
    const most = { engines: 0 }
    const watchCount = setInterval(() => (most.engines = Math.max(most.engines, runningCurtainEngines().length)), 10)
    service.startControllerLighting()
    await vi.advanceTimersByTimeAsync(1000)
    expect(service.backgroundKey()).toBe('K1')
    // The page opens: claim, then its own engine.
    service.claimCurtainForeground('K1')
    expect(service.backgroundKey()).toBeNull()
    const page = h.engine('K1', true)
    page.startEngine()
    await vi.advanceTimersByTimeAsync(1000)
    // The page closes: release (the service takes over), then the page's engine stops.
    await service.releaseCurtainForeground('K1')
    expect(service.backgroundKey()).toBe('K1')
    expect(page.isRunning()).toBe(false)
    page.stopEngine()
    await vi.advanceTimersByTimeAsync(1000)
    clearInterval(watchCount)
    expect(most.engines).toBe(1)
    expect(runningCurtainEngines()).toEqual(['K1'])
    const times = h.sent.map((s) => s.at)
    const gaps = times.slice(1).map((t, i) => t - times[i])
    expect(Math.max(...gaps)).toBeLessThanOrEqual(200)
    expect(times.length).toBeGreaterThanOrEqual(14)
    service.stopControllerLighting()
    expect(runningCurtainEngines()).toEqual([])
  })
})
