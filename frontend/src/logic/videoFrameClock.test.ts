// The video frame clock on fake timers: an engine whose per-frame callback
// works, one whose callback never comes, one without it, and a paused clip.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createFrameClock, FRAME_CALLBACK_PROBE_MS, FRAME_TIMER_MS } from './videoFrameClock'

function engine(kind: 'works' | 'silent' | 'none', playing = () => true) {
  const pending = new Map<number, () => void>()
  let nextId = 1
  const clock = createFrameClock({
    requestFrame:
      kind === 'none'
        ? undefined
        : (cb) => {
            pending.set(nextId, cb)
            return nextId++
          },
    cancelFrame: (id) => pending.delete(id),
    playing,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  })
  // A working engine presents a frame every 50 ms (a 20 fps clip).
  const present = () => {
    const cbs = [...pending.values()]
    pending.clear()
    cbs.forEach((cb) => cb())
  }
  return { clock, present, pending }
}

// Runs the clock as a paint loop for `ms` and counts the paints.
async function paints(e: ReturnType<typeof engine>, kind: string, ms: number): Promise<number> {
  let n = 0
  let on = true
  const loop = () => {
    if (!on) return
    n++
    e.clock.next(loop)
  }
  e.clock.next(loop)
  for (let t = 0; t < ms; t += 50) {
    await vi.advanceTimersByTimeAsync(50)
    if (kind === 'works') e.present()
  }
  on = false
  return n
}

describe('video frame clock', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    // engine, paints in one second, the clock it settles on
    ['works', 20, 'callback'],
    ['silent', Math.floor((1000 - FRAME_CALLBACK_PROBE_MS) / FRAME_TIMER_MS) + 1, 'timer'],
    ['none', Math.floor(1000 / FRAME_TIMER_MS), 'timer'],
  ] as const)('an engine whose frame callback %s paints %i times a second', async (kind, count, mode) => {
    const e = engine(kind)
    const n = await paints(e, kind, 1000)
    expect(Math.abs(n - count)).toBeLessThanOrEqual(1)
    expect(e.clock.mode).toBe(mode)
  })

  it('a paused clip does not condemn the callback; a silent one while playing does', async () => {
    let playing = false
    const e = engine('silent', () => playing)
    const cb = vi.fn()
    e.clock.next(cb)
    await vi.advanceTimersByTimeAsync(FRAME_CALLBACK_PROBE_MS)
    expect(cb).toHaveBeenCalledTimes(1)
    expect(e.clock.mode).toBe('unknown')
    playing = true
    e.clock.next(cb)
    await vi.advanceTimersByTimeAsync(FRAME_CALLBACK_PROBE_MS)
    expect(e.clock.mode).toBe('timer')
    // the request that stayed silent while playing was withdrawn; the paused one waits harmlessly
    expect(e.pending.size).toBe(1)
  })
})
