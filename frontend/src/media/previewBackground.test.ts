// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'

// A clip's preparation, its bytes, and what the player reads of them.
const defaults = {
  prepared: true,
  prepare: async (): Promise<string> => '/cache/clip.mp4',
  bytes: async (): Promise<string> => 'blob:clip',
  // No media source here: the clip plays from its address.
  clip: async (): Promise<null> => null,
}
const media = vi.hoisted(() => ({}) as typeof defaults)
Object.assign(media, defaults)

vi.mock('./loopingSource', () => ({ loopingClipFor: () => media.clip(), LoopingSource: class {} }))
vi.mock('./themeMedia', () => ({
  isMp4Prepared: () => media.prepared,
  isStillPrepared: () => false,
  preparedGif: () => undefined,
  preparedStill: () => undefined,
  loadStillThemeImage: async () => null,
  prepareGifTheme: async () => null,
  prepareMp4PlaybackPath: () => media.prepare(),
  resolveMp4PlaybackUrl: () => media.prepare().then(() => media.bytes()),
}))

const { PreviewBackground, VIDEO_FIRST_FRAME_WAIT_MS } = await import('./previewBackground')

afterEach(() => {
  Object.assign(media, defaults)
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function giveFrame(video: HTMLVideoElement): void {
  Object.defineProperty(video, 'readyState', { value: 2, configurable: true })
  Object.defineProperty(video, 'videoWidth', { value: 640, configurable: true })
  Object.defineProperty(video, 'videoHeight', { value: 480, configurable: true })
  video.dispatchEvent(new Event('loadeddata'))
}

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

function at(video: HTMLVideoElement, time: number): void {
  Object.defineProperty(video, 'currentTime', { value: time, configurable: true, writable: true })
  video.dispatchEvent(new Event('timeupdate'))
}

describe('a frozen clip background', () => {
  it('whose first frame comes after the wait is drawn as it plays, then stopped and drawn still', async () => {
    vi.useFakeTimers()
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn() }
    const background = new PreviewBackground(host(ctx))
    const loading = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    expect(await loading).toBe(true)
    // No frame yet: black, and the clip goes on loading.
    expect(ctx.drawImage).not.toHaveBeenCalled()
    expect(pause).not.toHaveBeenCalled()

    const video = background.video!.video
    giveFrame(video)
    expect(ctx.drawImage).toHaveBeenCalledTimes(1)
    expect(ctx.drawImage.mock.calls[0][0]).toBe(video)
    // The first frames it reports may draw black: drawn again as it plays on.
    at(video, 0.25)
    expect(pause).not.toHaveBeenCalled()
    at(video, 0.5)
    expect(ctx.drawImage).toHaveBeenCalledTimes(3)
    expect(pause).toHaveBeenCalled()
    const plays = play.mock.calls.length
    await vi.advanceTimersByTimeAsync(50)
    expect(ctx.drawImage).toHaveBeenCalledTimes(4)
    // Stopped for good: later events draw nothing, drawing sets nothing going.
    at(video, 0.75)
    background.setCrop({ scale: 1.2, offsetX: 0, offsetY: 0 })
    expect(play.mock.calls.length).toBe(plays)
    expect(ctx.drawImage).toHaveBeenCalledTimes(5)
  })

  it('replaced before its frame comes is not drawn over the newer background', async () => {
    vi.useFakeTimers()
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn() }
    const background = new PreviewBackground(host(ctx))
    const first = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    await first
    const old = background.video!.video
    await background.load('', true)
    giveFrame(old)
    at(old, 0.25)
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
    ["the clip's bytes never come", { bytes: never }, false, null],
    ['the player never loads it', { clip: never }, false, null],
    ['the preparation fails', { prepare: () => Promise.reject(new Error('视频转码失败')) }, true, '视频转码失败'],
  ])('ends with its preparation when %s', async (_what, road, ends, failure) => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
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
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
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
