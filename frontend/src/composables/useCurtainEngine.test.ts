import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import {
  curtainAnimation,
  releaseIdleCurtainFeeds,
  runningCurtainEngines,
  useCurtainEngine,
  type CurtainEngineDeps,
} from './useCurtainEngine'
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
  const groupWrites: number[][] = []
  const { feeds, counts } = fakeFeeds()
  const state = { connected, fail: false }
  const deps: CurtainEngineDeps = {
    // The back end's group write: a sampling's ports in one call.
    sendReportGroups: async (key, groups) => {
      groupWrites.push(groups.map((g) => g.length))
      return groups.map((reports) => {
        if (state.fail) return { written: 0, error: '设备未连接: ' + key }
        for (const packet of reports) sent.push({ at: Date.now(), key, packet })
        return { written: reports.length, error: null }
      })
    },
    isConnected: () => state.connected,
    feeds,
    now: () => Date.now(),
  }
  // Single commands: the configuration the service sends on connection.
  const sendCommand = async (key: string, packet: number[]) => {
    if (state.fail) throw new Error('设备未连接: ' + key)
    sent.push({ at: Date.now(), key, packet })
  }
  const canvas = { width: 0, height: 0, getContext: () => null } as unknown as OffscreenCanvas
  const engine = (key = 'K1', interactive = false) =>
    useCurtainEngine({ serialNumber: key, getCanvas: () => canvas, interactive }, deps)
  return { sent, groupWrites, counts, state, deps, sendCommand, engine, canvas }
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
    // One call a sampling, one group per port (ports 1 and 3; port 2 has no LEDs).
    expect(h.groupWrites).toEqual(Array(5).fill([1, 3]))
    const firsts = h.sent.filter((s) => s.packet[2] === 1).map((s) => s.at)
    expect(firsts.slice(1).map((t, i) => t - firsts[i])).toEqual([200, 200, 200, 200])
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.sent.length).toBe(20)
  })

  it('a stopped engine sends no more samplings; the one on its way arrives whole', async () => {
    const h = harness()
    store.setAvailableIoPorts([100])
    // Each call takes 10 ms to arrive.
    const slow = {
      ...h.deps,
      sendReportGroups: (key: string, groups: number[][][]) =>
        new Promise((r) => setTimeout(r, 10)).then(() => h.deps.sendReportGroups(key, groups)),
    }
    const e = useCurtainEngine({ serialNumber: 'K1', getCanvas: () => h.canvas, interactive: false }, slow)
    e.startEngine()
    await vi.advanceTimersByTimeAsync(205)
    e.stopEngine()
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.sent.map((s) => s.packet.slice(3, 5))).toEqual([
      [0, 3],
      [1, 3],
      [2, 3],
    ])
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

describe('the curtain page’s controls', () => {
  it('dragging snaps to cells and stops at the right edge; releasing ends the blink', async () => {
    const h = harness()
    store.setAvailableIoPorts([6])
    // Shown at half size: pointer positions are scaled to canvas pixels.
    const shown = {
      width: 0,
      height: 0,
      getContext: () => null,
      getBoundingClientRect: () => ({ left: 10, top: 20, width: 320, height: 320 }),
    }
    const e = useCurtainEngine({ serialNumber: 'K1', getCanvas: () => shown as never, interactive: true }, h.deps)
    e.startEngine()
    const at = (x: number, y: number) => ({ clientX: 10 + x / 2, clientY: 20 + y / 2 }) as MouseEvent
    // The group of port 1 sits at cell (11, 11), 2 x 2 cells.
    e.onCanvasMouseDown(at(11 * 25.6 + 5, 11 * 25.6 + 5))
    expect(e.draggingIoIndex.value).toBe(0)
    e.onCanvasMouseMove(at(3 * 25.6 + 5 + 10, 4 * 25.6 + 5 - 10))
    expect([store.ioPortConfigs['0'].x, store.ioPortConfigs['0'].y]).toEqual([3, 4])
    e.onCanvasMouseMove(at(2000, 4 * 25.6 + 5))
    expect([store.ioPortConfigs['0'].x, store.ioPortConfigs['0'].y]).toEqual([23, 4])
    e.onCanvasMouseUp()
    expect(e.draggingIoIndex.value).toBeNull()
    e.stopEngine()
  })

  it('a third preset is refused with a warning; deleting the active preset selects effect 0', () => {
    const h = harness()
    const notes: string[] = []
    const e = useCurtainEngine(
      {
        serialNumber: 'K1',
        getCanvas: () => h.canvas,
        interactive: true,
        notify: { warning: (k) => notes.push(`warning ${k}`), success: (k) => notes.push(`success ${k}`) },
      },
      h.deps,
    )
    e.onModeCardClick({ key: 'mode-3', kind: 'mode', value: 3, label: '', icon: '' })
    expect(store.curtainModeConfigs['3']).toEqual({ speed: 3, custList: ['#FF0000', '#00FF00', '#0000FF', '#FFFF00'] })
    e.saveCurrentPreset()
    e.onModeCardClick({ key: 'mode-1', kind: 'mode', value: 1, label: '', icon: '' })
    e.saveCurrentPreset()
    expect(e.isSavePresetDisabled.value).toBe(true)
    e.onModeCardClick({ key: 'mode-2', kind: 'mode', value: 2, label: '', icon: '' })
    e.saveCurrentPreset()
    expect(notes).toEqual(['success common.operationSuccess', 'success common.operationSuccess', 'warning config.presetLimitReached'])
    expect(store.curtainPresets.map((p) => [p.id, p.mode])).toEqual([
      [1, 3],
      [2, 1],
    ])
    e.onModeCardClick({ key: 'preset-1', kind: 'preset', id: 1, label: '', icon: '' })
    expect([e.activePresetId.value, store.activeModeList[2]]).toEqual([1, 3])
    e.deletePreset(1)
    expect([e.activePresetId.value, store.activeModeList[2], store.curtainPresets.length]).toEqual([null, 0, 1])
  })
})

/** The lighting service over the harness's engines, with controller K1 connected. */
function backgroundService(h: ReturnType<typeof harness>) {
  const devices = shallowRef([{ deviceInfo: { product_id: 0x470a }, deviceKey: 'K1' }])
  return createControllerLighting({
    hid: () => ({ connectedDevices: devices, sendCommand: h.sendCommand }) as never,
    store: () => store,
    feeds: h.deps.feeds,
    makeEngine: (key, getCanvas) => useCurtainEngine({ serialNumber: key, getCanvas, interactive: false }, h.deps),
    makeCanvas: () => ({ width: 0, height: 0 }) as unknown as OffscreenCanvas,
    runningEffect: () => curtainAnimation.running,
  })
}

describe('hand-over between the page and the background service', () => {
  it('never runs two engines for the controller, and the 200 ms frames go on', async () => {
    const h = harness()
    store.setActivePanelName('curtain')
    const service = backgroundService(h)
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

  it('the page closing keeps the feed for the engine that takes over, and lets it go when none does', async () => {
    const h = harness()
    store.setActivePanelName('curtain')
    store.setActiveModeList(5, 2)
    const service = backgroundService(h)
    service.startControllerLighting()
    // The page closes as its unmount does: release, stop, let go of what nobody holds.
    const openAndClose = async () => {
      service.claimCurtainForeground('K1')
      const page = h.engine('K1', true)
      page.startEngine()
      await vi.advanceTimersByTimeAsync(400)
      await service.releaseCurtainForeground('K1')
      page.stopEngine()
      releaseIdleCurtainFeeds(h.deps.feeds)
    }
    await openAndClose()
    expect([service.backgroundKey(), h.counts.audio]).toEqual(['K1', 1])
    // The user left the curtain for the base panel on the page: nothing takes over.
    service.claimCurtainForeground('K1')
    store.setActivePanelName('base')
    await openAndClose()
    expect([service.backgroundKey(), runningCurtainEngines(), h.counts.audio]).toEqual([null, [], 0])
    service.stopControllerLighting()
  })
})
