// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, installFakeDecoder, tenFrames } from './fakeVideoDecoder.testing'

// A clip's preparation, and the clip read for the player.
const defaults = {
  prepared: true,
  prepare: async (): Promise<string> => '/cache/clip.mp4',
  clip: async (): Promise<unknown> => tenFrames,
}
const media = vi.hoisted(() => ({}) as typeof defaults)
Object.assign(media, defaults)

vi.mock('./themeMedia', () => ({
  isMp4Prepared: () => media.prepared,
  isStillPrepared: () => false,
  preparedGif: () => undefined,
  preparedStill: () => undefined,
  loadStillThemeImage: async () => null,
  prepareGifTheme: async () => null,
  prepareMp4PlaybackPath: () => media.prepare(),
  loadThemeClip: () => media.prepare().then(() => media.clip()),
  loadThemeClipStart: () => media.prepare().then(() => media.clip()),
}))

const { PreviewBackground, VIDEO_FIRST_FRAME_WAIT_MS } = await import('./previewBackground')

beforeEach(installFakeDecoder)
afterEach(() => {
  Object.assign(media, defaults)
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

function host(ctx: { fillRect: unknown; drawImage: unknown }) {
  return {
    productPid: () => 0x3064,
    screen: () => ({ width: 640, height: 480 }),
    underlay: () => ctx as unknown as CanvasRenderingContext2D,
    setLoading: () => {},
    setFailure: () => {},
    changed: () => {},
  }
}

describe('a frozen clip background', () => {
  it('is its first frame, held still with no decoder left, and one that comes after the wait is drawn when it comes', async () => {
    vi.useFakeTimers()
    fake.held = true
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn() }
    const background = new PreviewBackground(host(ctx))
    const loading = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    expect(await loading).toBe(true)
    // No frame yet: black.
    expect(ctx.drawImage).not.toHaveBeenCalled()
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    expect(ctx.drawImage).toHaveBeenCalledTimes(1)
    expect(ctx.drawImage.mock.calls[0][0]).toMatchObject({ from: 0 })
    expect(fake.decoders.every((d) => d.state === 'closed')).toBe(true)
    expect(fake.frames.every((f) => f.closed)).toBe(true)
    // Held: time passing draws nothing more.
    await vi.advanceTimersByTimeAsync(2000)
    expect(ctx.drawImage).toHaveBeenCalledTimes(1)
  })

  it('replaced before its frame comes is not drawn over the newer background', async () => {
    vi.useFakeTimers()
    fake.held = true
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn() }
    const background = new PreviewBackground(host(ctx))
    const first = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    await first
    await background.load('', true)
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    expect(ctx.drawImage).not.toHaveBeenCalled()
  })
})

describe('the loading layer of a clip', () => {
  const never = () => new Promise<never>(() => {})
  const turns = async () => {
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0))
  }
  function watched() {
    const layer = { raised: [] as unknown[], up: false }
    const failures: (string | null)[] = []
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn() }
    const background = new PreviewBackground({
      ...host(ctx),
      setLoading: (show, kind) => {
        if (show) layer.raised.push(kind)
        layer.up = show
      },
      setFailure: (reason) => failures.push(reason),
    })
    return { background, layer, failures }
  }

  it.each([
    ["the clip's bytes never come", { clip: never }, false, null],
    ['the preparation fails', { prepare: () => Promise.reject(new Error('视频转码失败')) }, true, '视频转码失败'],
  ])('ends with its preparation when %s', async (_what, road, ends, failure) => {
    Object.assign(media, { prepared: false }, road)
    const { background, layer, failures } = watched()
    let ended = false
    void background.load('user-1.mp4').then(() => (ended = true))
    await turns()
    expect(layer).toEqual({ raised: ['mp4'], up: false })
    expect(failures.at(-1)).toBe(failure)
    expect(ended).toBe(ends)
  })

  it('an abandoned conversion leaves no layer over a prepared clip that loads after it', async () => {
    Object.assign(media, { prepared: false, prepare: never })
    const { background, layer } = watched()
    void background.load('user-1.mp4')
    await turns()
    Object.assign(media, { prepared: true, prepare: defaults.prepare, clip: never })
    void background.load('user-2.mp4')
    await turns()
    expect(layer).toEqual({ raised: ['mp4'], up: false })
  })
})
