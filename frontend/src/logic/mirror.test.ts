// The page's mirror on fake timers: pacing, one capture in flight, video frames.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMirror, MIRROR_KEEPALIVE_MS, type MirrorDeps } from './mirror'

/** `picture()` answers each capture's bytes (a fresh array each time: always changed). */
function setup(over: Partial<MirrorDeps> = {}, captureMs = 5, picture: () => Uint8Array = () => new Uint8Array([1])) {
  const starts: number[] = []
  const sent: number[] = []
  const paces: Array<number | undefined> = []
  let videoCb: (() => void) | null = null
  let changeCb: (() => void) | null = null
  const deps: MirrorDeps = {
    capture: () => {
      starts.push(Date.now())
      return new Promise((res) => setTimeout(() => res(picture()), captureMs))
    },
    submit: (_bytes, keepAliveMs) => {
      sent.push(Date.now())
      paces.push(keepAliveMs)
    },
    connected: () => true,
    halted: () => false,
    videoTheme: () => false,
    animated: () => false,
    onVideoFrame: (cb) => (videoCb = cb),
    onChange: (cb) => (changeCb = cb),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    ...over,
  }
  const mirror = createMirror(deps)
  return { mirror, starts, sent, paces, frame: () => videoCb?.(), drawn: () => changeCb?.(), watching: () => changeCb !== null }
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

  it('posts an unchanged picture once, with its pace, and captures again when the preview draws', async () => {
    let bytes = new Uint8Array([1])
    const { mirror, starts, sent, paces, drawn, watching } = setup({}, 5, () => bytes)
    mirror.start()
    expect(watching()).toBe(true)
    await vi.advanceTimersByTimeAsync(900)
    // the first capture is posted; the second finds the same bytes and waits
    expect(starts).toHaveLength(2)
    expect(sent).toHaveLength(1)
    expect(paces).toEqual([MIRROR_KEEPALIVE_MS])
    // a look now and then, still unchanged: nothing posted
    await vi.advanceTimersByTimeAsync(1000)
    expect(starts).toHaveLength(3)
    expect(sent).toHaveLength(1)
    // a draw: captured at once (the period since the last capture is over) and posted
    bytes = new Uint8Array([2])
    drawn()
    await vi.advanceTimersByTimeAsync(10)
    expect(starts).toHaveLength(4)
    expect(sent).toHaveLength(2)
    mirror.stop()
    expect(watching()).toBe(false)
  })

  it('a draw during a capture that found the picture unchanged keeps the full pace; a restart posts again', async () => {
    const bytes = new Uint8Array([1])
    const { mirror, starts, sent, drawn } = setup({}, 20, () => bytes)
    mirror.start()
    await vi.advanceTimersByTimeAsync(40)
    expect(starts).toHaveLength(2)
    drawn()
    await vi.advanceTimersByTimeAsync(30)
    // the capture that began before the draw was unchanged, yet the next one came one period on
    expect(starts).toHaveLength(3)
    expect(sent).toHaveLength(1)
    mirror.start()
    await vi.advanceTimersByTimeAsync(25)
    expect(sent).toHaveLength(2)
    mirror.stop()
  })

  it("video frames go without a pace; a GIF's frames only as they change, each with the pace", async () => {
    const video = setup({ videoTheme: () => true })
    video.mirror.start()
    video.frame()
    await vi.advanceTimersByTimeAsync(10)
    video.mirror.stop()
    expect(video.paces).toEqual([undefined])
    // a GIF drawing a new frame every 200 ms: five posts a second, not thirty
    let bytes = new Uint8Array([0])
    const gif = setup({}, 5, () => bytes)
    const t0 = Date.now()
    gif.mirror.start()
    for (let t = 200; t <= 1000; t += 200) {
      await vi.advanceTimersByTimeAsync(t0 + t - Date.now())
      bytes = new Uint8Array([t / 200])
      gif.drawn()
    }
    await vi.advanceTimersByTimeAsync(50)
    gif.mirror.stop()
    expect(gif.sent.length).toBeGreaterThanOrEqual(5)
    expect(gif.sent.length).toBeLessThanOrEqual(7)
    expect(gif.paces.every((p) => p === MIRROR_KEEPALIVE_MS)).toBe(true)
    // each new frame goes out within one period of its draw
    for (let k = 1; k <= 5; k++) expect(gif.sent.some((s) => s - (t0 + 200 * k) >= 0 && s - (t0 + 200 * k) <= 40)).toBe(true)
  })
})
