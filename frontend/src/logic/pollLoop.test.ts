// The poll loop's period is measured from start to start, and stops cleanly.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPollLoop, realTimers } from './pollLoop'

describe('poll loop', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // Each poll takes the next duration from the list; the starts are recorded.
  function loopWith(durations: number[]) {
    const starts: number[] = []
    let i = 0
    const timers = { ...realTimers, now: () => Date.now() }
    const loop = createPollLoop(
      () => {
        starts.push(Date.now())
        const d = durations[Math.min(i++, durations.length - 1)]
        return new Promise((res) => setTimeout(res, d))
      },
      1000,
      timers,
    )
    return { loop, starts }
  }

  it('waits out the rest of the period, or none of it after a slow poll', async () => {
    const { loop, starts } = loopWith([200, 1300, 200, 200])
    const t0 = Date.now()
    loop.start()
    loop.start()
    await vi.advanceTimersByTimeAsync(3600)
    // 200 ms poll → next at 1000; 1300 ms poll → next at once (2300, give or
    // take the timer's own tick); then a full period later
    const gaps = starts.slice(1).map((s, i) => s - starts[i])
    expect(starts[0]).toBe(t0)
    expect(gaps[0]).toBe(1000)
    expect(gaps[1]).toBeGreaterThanOrEqual(1300)
    expect(gaps[1]).toBeLessThanOrEqual(1301)
    expect(gaps[2]).toBe(1000)
    loop.stop()
  })

  it('stops: a poll in flight schedules nothing, and a restart runs one loop', async () => {
    const { loop, starts } = loopWith([500])
    const t0 = Date.now()
    loop.start()
    await vi.advanceTimersByTimeAsync(100)
    loop.stop()
    loop.start()
    await vi.advanceTimersByTimeAsync(2950)
    expect(starts.map((s) => s - t0)).toEqual([0, 100, 1100, 2100])
    loop.stop()
    await vi.advanceTimersByTimeAsync(5000)
    expect(starts).toHaveLength(4)
    expect(loop.running).toBe(false)
  })
})
