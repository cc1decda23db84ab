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
  function watched() {
    // Each stage the layer was set to; null is down, 'down over black' is
    // down with nothing drawn yet.
    const stages: (string | null)[] = []
    const failures: (string | null)[] = []
    const ctx = { fillStyle: '', fillRect: vi.fn(), drawImage: vi.fn(), save() {}, restore() {} }
    const background: InstanceType<typeof PreviewBackground> = new PreviewBackground({
      ...host(ctx),
      setLoading: (stage) => stages.push(stage ?? (ctx.drawImage.mock.calls.length ? null : 'down over black')),
      setFailure: (reason) => failures.push(reason),
      // As the preview does: a clip's frames are painted as they come.
      changed: () => background.video?.startUnderlayLoop(ctx as unknown as CanvasRenderingContext2D, 640, 480, () => 0),
    })
    return { background, stages, failures, ctx }
  }

  it.each([
    ['frozen (the editor)', true],
    ['playing (the screen panel)', false],
  ])('a converted clip, %s, shows the reading sign from the end of the conversion until its late first frame is drawn', async (_what, paused) => {
    vi.useFakeTimers()
    Object.assign(media, { prepared: false })
    fake.held = true
    const { background, stages, ctx } = watched()
    const loading = background.load('user-1.mp4', paused)
    await vi.advanceTimersByTimeAsync(VIDEO_FIRST_FRAME_WAIT_MS + 10)
    expect(await loading).toBe(true)
    // Past the wait with no frame: black under the sign, never black alone.
    expect(stages).toEqual(['converting', 'reading', 'reading'])
    expect(ctx.drawImage).not.toHaveBeenCalled()
    fake.held = false
    fake.release()
    await vi.advanceTimersByTimeAsync(10)
    expect(ctx.drawImage).toHaveBeenCalled()
    expect(stages.at(-1)).toBe(null)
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
    ['the preparation fails: down, and why', { prepare: () => Promise.reject(new Error('视频转码失败')) }, ['converting', 'down over black'], '视频转码失败'],
    ["the clip's bytes never come: the reading sign stays", { clip: never }, ['converting', 'reading'], null],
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

  it("an abandoned conversion's answer leaves no layer over the prepared clip that took over", async () => {
    vi.useFakeTimers()
    let answer: (path: string) => void = () => {}
    Object.assign(media, { prepared: false, prepare: () => new Promise<string>((r) => (answer = r)) })
    const { background, stages } = watched()
    const first = background.load('user-1.mp4', true)
    await vi.advanceTimersByTimeAsync(10)
    Object.assign(media, { prepared: true, prepare: defaults.prepare })
    await Promise.all([background.load('user-2.mp4', true), vi.advanceTimersByTimeAsync(10)])
    answer('/cache/clip.mp4')
    expect(await first).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(stages).toEqual(['converting', 'down over black', null])
  })
})
