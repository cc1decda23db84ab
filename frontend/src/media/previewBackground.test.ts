// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, installFakeDecoder, tenFrames } from './fakeVideoDecoder.testing'

// A clip's preparation, and the clip read for the player.
const defaults = {
  prepared: true,
  prepare: async (): Promise<string> => '/cache/clip.mp4',
  clip: async (): Promise<unknown> => tenFrames,
  // The clip's kept thumbnail, decoded, and how long it takes.
  poster: null as unknown,
  posterDelay: 0,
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
  cachedThemePoster: async () => {
    if (media.posterDelay) await new Promise((r) => setTimeout(r, media.posterDelay))
    return media.poster
  },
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
  function watched(more: { playable?: () => Promise<void> } = {}) {
    // Each stage the layer was set to; null is down, 'down over black' is
    // down with nothing drawn yet ('down over the poster' with only the
    // clip's thumbnail drawn).
    const stages: (string | null)[] = []
    const failures: (string | null)[] = []
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn(), save() {}, restore() {} }
    const drawn = () => ctx.drawImage.mock.calls.filter((c) => c[0] !== media.poster).length > 0
    const posterDrawn = () => ctx.drawImage.mock.calls.some((c) => c[0] === media.poster)
    let conversion: (() => void) | null = null
    let posters = 0
    const background: InstanceType<typeof PreviewBackground> = new PreviewBackground({
      ...host(ctx),
      setLoading: (stage) => stages.push(stage ?? (drawn() ? null : posterDrawn() ? 'down over the poster' : 'down over black')),
      setFailure: (reason) => failures.push(reason),
      watchConversion: (converting) => {
        conversion = converting
        return () => (conversion = null)
      },
      posterShown: () => posters++,
      // As the preview does: a clip's frames are painted as they come.
      changed: () => background.video?.startUnderlayLoop(ctx as unknown as CanvasRenderingContext2D, 640, 480, () => 0),
      ...more,
    })
    // The back end says it converts (only heard while the clip is prepared).
    const convert = () => conversion?.()
    return { background, stages, failures, ctx, convert, posters: () => posters }
  }
  // A preparation answered when the test says so (the clip's reading asks for it too).
  function slowPreparation() {
    let answer: (path: string) => void = () => {}
    const prepared = new Promise<string>((r) => (answer = r))
    Object.assign(media, { prepared: false, prepare: () => prepared })
    return () => answer('/cache/clip.mp4')
  }

  it.each([
    ['frozen (the editor)', true],
    ['playing (the screen panel)', false],
  ])('a clip the back end converts, %s, says so, then shows the reading sign until its late first frame is drawn', async (_what, paused) => {
    vi.useFakeTimers()
    const answer = slowPreparation()
    fake.held = true
    const { background, stages, ctx, convert } = watched()
    const loading = background.load('user-1.mp4', paused)
    await vi.advanceTimersByTimeAsync(10)
    convert()
    convert()
    answer()
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    expect(await loading).toBe(true)
    // Past the wait with no frame: black under the sign, never black alone.
    expect(stages).toEqual(['down over black', 'converting', 'reading', 'reading'])
    expect(ctx.drawImage).not.toHaveBeenCalled()
    fake.held = false
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    expect(ctx.drawImage).toHaveBeenCalled()
    expect(stages.at(-1)).toBe(null)
  })

  it.each([
    // A page loaded again knows nothing of what it prepared before: the
    // back end answers from its cache, with no conversion to tell of.
    ['converted long ago, answered and drawn at once: no layer at all', { held: false, poster: null, later: 0, answer: 10 }, ['down over black', null]],
    ['converted long ago, slow to read: the reading sign, not a conversion', { held: true, poster: null, later: 0, answer: 300 }, ['down over black', 'reading', 'reading', null]],
    [
      'converted long ago, slow to read, with its thumbnail kept: the thumbnail, no sign',
      { held: true, poster: { naturalWidth: 200, naturalHeight: 150 }, later: 0, answer: 300 },
      ['down over black', 'down over the poster', null],
    ],
    [
      'its thumbnail drawn after the sign went up: the sign goes',
      { held: true, poster: { naturalWidth: 200, naturalHeight: 150 }, later: 500, answer: 600 },
      ['down over black', 'reading', 'down over the poster', 'down over the poster', null],
    ],
  ])('a clip not prepared by this page yet, %s', async (_what, road, want) => {
    vi.useFakeTimers()
    const answer = slowPreparation()
    fake.held = road.held
    // Decoded late, the thumbnail comes after the sign.
    Object.assign(media, { poster: road.poster, posterDelay: road.later })
    const { background, stages, ctx, posters } = watched()
    const loading = background.load('user-1.mp4', false)
    await vi.advanceTimersByTimeAsync(road.answer)
    answer()
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    fake.held = false
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    await loading
    expect(stages).toEqual(want)
    // A page loaded again may show itself with the thumbnail.
    expect(posters()).toBe(road.poster ? 1 : 0)
    // The clip's own frame ends up drawn over whatever stood for it.
    expect(ctx.drawImage.mock.calls.at(-1)?.[0]).not.toBe(road.poster)
  })

  it('a playing clip held until its page is drawn reads nothing till then, its thumbnail standing for it, then plays', async () => {
    vi.useFakeTimers()
    let open: () => void = () => {}
    const gate = new Promise<void>((r) => (open = r))
    const reads = vi.fn(async () => tenFrames)
    Object.assign(media, { poster: { naturalWidth: 200, naturalHeight: 150 }, clip: reads })
    const { background, stages, ctx } = watched({ playable: () => gate })
    const loading = background.load('user-1.mp4', false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).not.toHaveBeenCalled()
    expect(ctx.drawImage.mock.calls.at(-1)?.[0]).toBe(media.poster)
    expect(stages).toEqual(['down over black'])
    open()
    await vi.advanceTimersByTimeAsync(10)
    expect(await loading).toBe(true)
    expect(reads).toHaveBeenCalledTimes(1)
    expect(ctx.drawImage.mock.calls.at(-1)?.[0]).not.toBe(media.poster)
  })

  it.each([
    ['frozen', true],
    ['playing', false],
  ])('a %s clip that turns out not to decode after the wait takes the sign down and says why', async (_what, paused) => {
    vi.useFakeTimers()
    fake.held = true
    const { background, stages, failures } = watched()
    await Promise.all([background.load('user-1.mp4', paused), vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)])
    fake.release(new Error('decode error'))
    await vi.advanceTimersByTimeAsync(10)
    expect(stages.at(-1)).toBe('down over black')
    expect(failures.at(-1)).toBe('decode error')
    expect(background.kind).toBe('none')
  })

  it.each([
    ['the preparation fails: down, and why', { prepare: () => Promise.reject(new Error('视频转码失败')) }, ['down over black', 'down over black'], '视频转码失败'],
    ["the clip's bytes never come: the reading sign stays", { clip: never }, ['down over black', 'reading'], null],
  ])('a clip not prepared yet: %s', async (_what, road, want, failure) => {
    vi.useFakeTimers()
    Object.assign(media, { prepared: false }, road)
    const { background, stages, failures } = watched()
    void background.load('user-1.mp4')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(stages).toEqual(want)
    expect(failures.at(-1)).toBe(failure)
  })

  it.each([
    ['drawn at once shows no sign', false, ['down over black', null]],
    ['slow to decode shows the reading sign until drawn', true, ['down over black', 'reading', null]],
  ])('a prepared clip %s', async (_what, held, want) => {
    vi.useFakeTimers()
    fake.held = held
    const { background, stages, ctx } = watched()
    const loading = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(1000)
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    await loading
    expect(stages).toEqual(want)
    expect(ctx.drawImage).toHaveBeenCalled()
  })

  it("an abandoned conversion's end leaves no layer over the prepared clip that took over", async () => {
    vi.useFakeTimers()
    const answer = slowPreparation()
    const { background, stages, convert } = watched()
    const first = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(10)
    convert()
    Object.assign(media, { prepared: true, prepare: defaults.prepare })
    await Promise.all([background.load('user-2.mp4', true), vi.advanceTimersByTimeAsync(10)])
    // Its conversion goes on being told, and ends.
    convert()
    answer()
    expect(await first).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(stages).toEqual(['down over black', 'converting', 'down over black', null])
  })
})
