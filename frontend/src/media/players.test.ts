// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'

// No media source here: the clip plays from its address.
vi.mock('./loopingSource', () => ({ loopingClipFor: async () => null, LoopingSource: class {} }))

const { VideoBackground, VIDEO_LOAD_WAIT_MS } = await import('./players')

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('a clip that never reports its first frame', () => {
  it('is asked to play at once and used anyway after the limit; a load error still fails', async () => {
    vi.useFakeTimers()
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    const player = new VideoBackground()
    let done = false
    const loading = player.load('blob:silent').then(() => (done = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(play).toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(VIDEO_LOAD_WAIT_MS - 1)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await loading
    expect(done).toBe(true)

    const broken = new VideoBackground()
    const failing = broken.load('blob:broken')
    await vi.advanceTimersByTimeAsync(0)
    broken.video.dispatchEvent(new Event('error'))
    await expect(failing).rejects.toThrow('视频加载失败')
  })
})

describe('the underlay loop', () => {
  it('paints each frame once however often it was restarted', async () => {
    vi.useFakeTimers()
    const player = new VideoBackground()
    // Without frame callbacks here, frames come from a timer of 1000/30 ms.
    const draw = vi.spyOn(player, 'drawFrame').mockReturnValue(true)
    const ctx = {} as CanvasRenderingContext2D
    for (let i = 0; i < 3; i++) player.startUnderlayLoop(ctx, 640, 480, () => 0)
    draw.mockClear()
    await vi.advanceTimersByTimeAsync(1000)
    expect(draw.mock.calls.length).toBeGreaterThanOrEqual(28)
    expect(draw.mock.calls.length).toBeLessThanOrEqual(31)
    player.stopUnderlayLoop()
    draw.mockClear()
    await vi.advanceTimersByTimeAsync(1000)
    expect(draw).not.toHaveBeenCalled()
  })
})
