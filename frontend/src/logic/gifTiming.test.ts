import { describe, expect, it } from 'vitest'
import { fitGifDelays, gifFrameAt } from './gifTiming'

describe('GIF timing', () => {
  it.each([
    [[], 3, [100, 100, 100]],
    [[50, 60, 70, 80], 2, [50, 60]],
    [[40, 0], 4, [40, 0, 0, 0]],
    [[30], 0, [30]],
  ])('fits %j to %i frames', (delays, count, expected) => {
    expect(fitGifDelays(delays, count)).toEqual(expected)
  })

  it.each([
    // a 0 ms delay plays as 100 ms
    [[40, 0, 60], 0, 0, 40],
    [[40, 0, 60], 39.5, 0, 1],
    [[40, 0, 60], 40, 1, 100],
    [[40, 0, 60], 150, 2, 50],
    [[40, 0, 60], 200, 0, 40],
    [[40, 0, 60], -10, 2, 10],
    [[70], 12345, 0, 100],
  ])('delays %j at %s ms show frame %i for %s ms more', (delays, t, index, next) => {
    expect(gifFrameAt(delays, t)).toEqual({ index, msUntilNext: next })
  })
})
