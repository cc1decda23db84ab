// The poll loop's period is measured from start to start, and stops cleanly.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPollLoop, createWantedLoop, realTimers } from './pollLoop'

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

describe('wanted loop', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  type Step = [at: number, action: 'start' | 'stop' | 'want' | 'unwant']
  // Polls take no time; the loop's period is 1000 ms; watched for 3400 ms.
  it.each<[string, Step[], number[], boolean]>([
    ['runs while started and wanted', [[0, 'start']], [0, 1000, 2000, 3000], true],
    ['not wanted from the start: nothing until it is, then at once', [[0, 'unwant'], [0, 'start'], [1500, 'want']], [1500, 2500], true],
    ['parked between two polls, then wanted again: a poll at once', [[0, 'start'], [1200, 'unwant'], [2300, 'want']], [0, 1000, 2300, 3300], true],
    ['wanted twice changes nothing', [[0, 'start'], [400, 'want'], [600, 'want']], [0, 1000, 2000, 3000], true],
    ['stopped: wanting it does not start it', [[0, 'start'], [500, 'stop'], [800, 'unwant'], [900, 'want']], [0], false],
    ['started while parked, run once wanted', [[0, 'unwant'], [700, 'start'], [2000, 'want'], [2100, 'unwant']], [2000], false],
  ])('%s', async (_name, steps, expected, runningAtEnd) => {
    const polls: number[] = []
    const t0 = Date.now()
    const loop = createWantedLoop(createPollLoop(async () => void polls.push(Date.now() - t0), 1000, { ...realTimers, now: () => Date.now() }))
    let now = 0
    for (const [at, action] of steps) {
      await vi.advanceTimersByTimeAsync(at - now)
      now = at
      if (action === 'want' || action === 'unwant') loop.want(action === 'want')
      else loop[action]()
    }
    await vi.advanceTimersByTimeAsync(3400 - now)
    expect(polls).toEqual(expected)
    expect(loop.running).toBe(runningAtEnd)
    loop.stop()
  })
})
