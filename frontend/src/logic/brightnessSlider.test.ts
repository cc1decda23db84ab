import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createBrightnessSlider } from './brightnessSlider'

// A screen whose writes finish only when the test says so.
function screen() {
  const sent: number[] = []
  const waiting: Array<{ resolve: () => void; reject: (e: unknown) => void }> = []
  const errors: unknown[] = []
  let autoFinish = true
  const slider = createBrightnessSlider({
    send: (v) => {
      sent.push(v)
      if (autoFinish) return Promise.resolve()
      return new Promise<void>((resolve, reject) => waiting.push({ resolve, reject }))
    },
    onError: (e) => errors.push(e),
  })
  return {
    slider,
    sent,
    errors,
    hold: () => (autoFinish = false),
    async finish(ok = true) {
      const w = waiting.shift()!
      if (ok) w.resolve()
      else w.reject('写入失败')
      await vi.advanceTimersByTimeAsync(0)
    },
  }
}

describe('brightness slider', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a drag sends only what rests 280 ms, and the value where it ends', async () => {
    const s = screen()
    for (const v of [84, 80, 70, 60]) {
      s.slider.change(v)
      await vi.advanceTimersByTimeAsync(100)
    }
    await vi.advanceTimersByTimeAsync(279 - 100)
    expect(s.sent).toEqual([])
    s.slider.change(50)
    await vi.advanceTimersByTimeAsync(280)
    expect(s.sent).toEqual([50])
    s.slider.change(40)
    s.slider.commit(40)
    await vi.advanceTimersByTimeAsync(1000)
    expect(s.sent).toEqual([50, 40])
    // Releasing on the value already sent sends nothing.
    s.slider.change(40)
    s.slider.commit()
    await vi.advanceTimersByTimeAsync(1000)
    expect(s.sent).toEqual([50, 40])
  })

  it('keeps one write in flight and only the newest value waiting', async () => {
    const s = screen()
    s.hold()
    s.slider.commit(30)
    for (const v of [31, 32, 33]) s.slider.commit(v)
    expect(s.sent).toEqual([30])
    await s.finish()
    expect(s.sent).toEqual([30, 33])
    await s.finish()
    expect(s.sent).toEqual([30, 33])
  })

  it('going back to the value in flight drops the waiting one', async () => {
    const s = screen()
    s.slider.commit(50)
    await vi.advanceTimersByTimeAsync(0)
    s.hold()
    s.slider.commit(60)
    s.slider.commit(70)
    s.slider.commit(60)
    await s.finish()
    expect(s.sent).toEqual([50, 60])
    // And back to the last value sent while another is in flight: it goes out.
    s.slider.commit(70)
    s.slider.commit(60)
    await s.finish()
    await s.finish()
    expect(s.sent).toEqual([50, 60, 70, 60])
  })

  it('a failed write is reported and the same value can be sent again', async () => {
    const s = screen()
    s.hold()
    s.slider.commit(20)
    await s.finish(false)
    expect(s.errors).toEqual(['写入失败'])
    s.slider.commit(20)
    expect(s.sent).toEqual([20, 20])
  })

  it('a value pending behind a failed write still goes out', async () => {
    const s = screen()
    s.hold()
    s.slider.commit(20)
    s.slider.commit(25)
    await s.finish(false)
    expect(s.sent).toEqual([20, 25])
    expect(s.errors).toHaveLength(1)
  })

  it('clamps to 5..100 and flushes a waiting value when the panel closes', async () => {
    const s = screen()
    s.slider.commit(2)
    s.slider.commit(140.2)
    await vi.advanceTimersByTimeAsync(0)
    s.slider.change(66)
    s.slider.dispose()
    await vi.advanceTimersByTimeAsync(1000)
    expect(s.sent).toEqual([5, 100, 66])
  })
})
