// The page's mirror on fake timers: pacing, one capture in flight, video frames.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMirror, type MirrorDeps } from './mirror'

function setup(over: Partial<MirrorDeps> = {}, captureMs = 5) {
  const starts: number[] = []
  const sent: number[] = []
  let videoCb: (() => void) | null = null
  const deps: MirrorDeps = {
    capture: () => {
      starts.push(Date.now())
      return new Promise((res) => setTimeout(() => res(new Uint8Array([1])), captureMs))
    },
    submit: () => sent.push(Date.now()),
    connected: () => true,
    halted: () => false,
    videoTheme: () => false,
    onVideoFrame: (cb) => (videoCb = cb),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    ...over,
  }
  const mirror = createMirror(deps)
  return { mirror, starts, sent, frame: () => videoCb?.() }
}

describe('mirror', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('captures 30 times a second, each start one period after the last began', async () => {
    const { mirror, starts } = setup()
    const t0 = Date.now()
    mirror.start()
    await vi.advanceTimersByTimeAsync(1000)
    mirror.stop()
    expect(starts.length).toBeGreaterThanOrEqual(29)
    expect(starts.length).toBeLessThanOrEqual(31)
    const gaps = starts.slice(1).map((s, i) => s - starts[i])
    expect(Math.max(...gaps)).toBeLessThanOrEqual(34)
    expect(starts[0]).toBe(t0)
  })

  it('starts the next capture at once after a slow one', async () => {
    const { mirror, starts } = setup({}, 50)
    mirror.start()
    await vi.advanceTimersByTimeAsync(160)
    mirror.stop()
    expect(starts.slice(0, 3).map((s) => s - starts[0])).toEqual([0, 50, 100])
  })

  it('keeps one capture in flight: a restart meanwhile runs once when it ends', async () => {
    const { mirror, starts } = setup({}, 20)
    mirror.start()
    mirror.start()
    mirror.start()
    expect(starts).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(20)
    expect(starts).toHaveLength(2)
    mirror.stop()
  })

  it('stops by itself when sending is halted, and sends nothing for a gone screen', async () => {
    let halted = false
    let connected = true
    const { mirror, sent } = setup({ halted: () => halted, connected: () => connected })
    mirror.start()
    await vi.advanceTimersByTimeAsync(100)
    const before = sent.length
    connected = false
    await vi.advanceTimersByTimeAsync(100)
    expect(sent.length).toBe(before)
    halted = true
    await vi.advanceTimersByTimeAsync(100)
    expect(mirror.running).toBe(false)
  })

  it('follows the video frames, at most 18 a second', async () => {
    const { mirror, starts, frame } = setup({ videoTheme: () => true })
    mirror.start()
    expect(starts).toHaveLength(0)
    for (let i = 0; i < 60; i++) {
      frame()
      await vi.advanceTimersByTimeAsync(1000 / 60)
    }
    mirror.stop()
    // frames come every 16.7 ms: a capture every fourth frame, within the 18 a second
    expect(starts.length).toBeGreaterThanOrEqual(14)
    expect(starts.length).toBeLessThanOrEqual(18)
  })

  it('a restart follows a theme that turned from a video into a picture, and back', async () => {
    let video = true
    const { mirror, starts, frame } = setup({ videoTheme: () => video })
    mirror.start()
    frame()
    await vi.advanceTimersByTimeAsync(100)
    expect(starts).toHaveLength(1)
    video = false
    mirror.start()
    await vi.advanceTimersByTimeAsync(1000)
    // paced by the mirror's own timer now, with no video frames coming
    expect(starts.length).toBeGreaterThanOrEqual(29)
    video = true
    const before = starts.length
    mirror.start()
    await vi.advanceTimersByTimeAsync(300)
    // one capture for the restart, then only on the video's frames
    expect(starts.length).toBe(before + 1)
    frame()
    await vi.advanceTimersByTimeAsync(10)
    expect(starts.length).toBe(before + 2)
    mirror.stop()
  })

  it('a video that gives no frames still gets a capture every half second, and a theme that became a picture its full pace', async () => {
    let video = true
    const { mirror, starts } = setup({ videoTheme: () => video })
    mirror.start()
    await vi.advanceTimersByTimeAsync(1600)
    expect(starts).toHaveLength(3)
    // the picture's background arrived after the restart that asked for it
    // and no restart: the next stall capture finds it, within half a second
    video = false
    await vi.advanceTimersByTimeAsync(1000)
    expect(starts.length).toBeGreaterThanOrEqual(3 + 15)
    mirror.stop()
  })
})
