// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ClipDecoder } from './clipDecoder'
import { fake, installFakeDecoder, tenFrames as track, type FakeDecoder } from './fakeVideoDecoder.testing'
import { VideoBackground } from './players'

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}
const stampsOf = (d: FakeDecoder) => d.chunks.map((c) => Math.round(c.timestamp / 1e5) / 10)

beforeEach(installFakeDecoder)
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('a clip decoded on its own timing', () => {
  it('loops by decoding from the first sample again, each pass stamped after the last, a few frames ahead', async () => {
    let now = 0
    const clip = new ClipDecoder(track, () => {}, () => now)
    clip.play()
    const shown: number[] = []
    for (; now <= 2300; now += 50) {
      await settle()
      const { frame, changed } = clip.frame()
      if (changed && frame) shown.push(Math.round(frame.timestamp / 1e5) / 10)
    }
    const d = fake.decoders[0]
    expect(fake.decoders).toHaveLength(1)
    // Every frame once, in order, across two loop points.
    expect(shown).toEqual(Array.from({ length: 24 }, (_, i) => i / 10))
    expect(stampsOf(d).slice(8, 13)).toEqual([0.8, 0.9, 1, 1.1, 1.2])
    expect(d.flushes.slice(0, 2)).toEqual([10, 20])
    expect(clip.clipTime()).toBeCloseTo(0.35)
    // Never far ahead of the clock.
    expect(fake.frames.filter((f) => !f.closed).length).toBeLessThanOrEqual(5)
    clip.close()
    expect(fake.frames.every((f) => f.closed)).toBe(true)
  })

  it('goes to a point from the key frame before it, drops the frames up to it, and keeps its pass', async () => {
    let now = 0
    const clip = new ClipDecoder(track, () => {}, () => now)
    clip.play()
    now = 2200
    await settle()
    clip.frame()
    clip.seek(0.75)
    expect(clip.seeking).toBe(true)
    const d = fake.decoders.at(-1)!
    expect(fake.decoders.slice(0, -1).every((x) => x.state === 'closed')).toBe(true)
    expect(stampsOf(d)[0]).toBe(2.5)
    await settle()
    expect(clip.seeking).toBe(false)
    const { frame } = clip.frame()
    expect(frame?.timestamp).toBe(2.7e6)
    expect(clip.clipTime()).toBeCloseTo(0.75)
    // The frames before the point were never shown.
    expect(fake.frames.filter((f) => f.timestamp < 2.7e6 && f.timestamp >= 2.5e6).every((f) => f.closed)).toBe(true)
    clip.close()
  })

  it('left undrawn for a while, starts again from the key frame before the clock instead of catching up', async () => {
    let now = 0
    const clip = new ClipDecoder(track, () => {}, () => now)
    clip.play()
    await settle()
    clip.frame()
    now = 60_650
    clip.frame()
    expect(fake.decoders).toHaveLength(2)
    expect(stampsOf(fake.decoders[1])[0]).toBe(60.5)
    await settle()
    expect(clip.frame().frame?.timestamp).toBe(60.6e6)
    clip.close()
  })

  it('stands still while paused and follows a changed rate', async () => {
    let now = 0
    const clip = new ClipDecoder(track, () => {}, () => now)
    await settle()
    expect(clip.frame().frame?.timestamp).toBe(0)
    now = 500
    expect(clip.clipTime()).toBe(0)
    clip.play()
    clip.setRate(1.03)
    now = 1500
    expect(clip.clipTime()).toBeCloseTo(0.03)
    clip.close()
  })
})

describe('a clip background', () => {
  it('paints each frame once however often its underlay loop was restarted, and nothing once stopped', async () => {
    vi.useFakeTimers()
    const player = new VideoBackground()
    const loading = player.load(track, { waitMs: 100 })
    await vi.advanceTimersByTimeAsync(100)
    await loading
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn(), save() {}, restore() {} }
    for (let i = 0; i < 3; i++) player.startUnderlayLoop(ctx as unknown as CanvasRenderingContext2D, 64, 48, () => 0)
    ctx.drawImage.mockClear()
    await vi.advanceTimersByTimeAsync(1000)
    // Ten frames a second.
    expect(ctx.drawImage.mock.calls.length).toBeGreaterThanOrEqual(9)
    expect(ctx.drawImage.mock.calls.length).toBeLessThanOrEqual(11)
    player.stopUnderlayLoop()
    ctx.drawImage.mockClear()
    await vi.advanceTimersByTimeAsync(1000)
    expect(ctx.drawImage).not.toHaveBeenCalled()
    player.dispose()
    expect(fake.frames.every((f) => f.closed)).toBe(true)
  })
})
