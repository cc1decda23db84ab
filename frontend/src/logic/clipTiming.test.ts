import { describe, expect, it } from 'vitest'
import { clipTimeOf, clockAt, dueFrame, firstFrameSamples, keyFrameFor, msUntil, rebaseClock, stoppedClock } from './clipTiming'

// Decode order with B-frames: I0 P3 B1 B2 | I4 P7 B5 B6 (presentation times in tenths).
const samples = {
  cts: [0, 0.3, 0.1, 0.2, 0.4, 0.7, 0.5, 0.6],
  sync: [1, 0, 0, 0, 1, 0, 0, 0],
  duration: 0.8,
}

describe('where decoding starts for a point of the clip', () => {
  it.each([
    [0, 0],
    [0.35, 0],
    [0.4, 4],
    [0.79, 4],
    [-1, 0],
  ])('time %s → sample %s', (t, want) => expect(keyFrameFor(samples, t)).toBe(want))
})

describe('the samples that show the first frame', () => {
  it.each([
    ['frames in order', { cts: [0, 0.1, 0.2], sync: [1, 0, 0] }, { first: 0, last: 0 }],
    ['the key frame shown after two reordered ones', { cts: [0.2, 0.4, 0, 0.1, 0.3], sync: [1, 0, 0, 0, 0] }, { first: 0, last: 2 }],
    ['not past the next key frame', { cts: [0.1, 0.2, 0, 0.3], sync: [1, 1, 0, 0] }, { first: 0, last: 0 }],
    ['no key frame at all: from the first sample', { cts: [0.1, 0], sync: [0, 0] }, { first: 0, last: 1 }],
  ])('%s', (_, s, want) => expect(firstFrameSamples({ ...s, duration: 1 })).toEqual(want))
})

describe('which waiting frame is due', () => {
  it.each([
    [[1, 1.1, 1.2], 0.95, -1],
    [[1, 1.1, 1.2], 1, 0],
    [[1, 1.1, 1.2], 1.15, 1],
    [[1, 1.1, 1.2], 9, 2],
    [[], 1, -1],
  ])('%j at %s → %s', (stamps, pos, want) => expect(dueFrame(stamps, pos)).toBe(want))
})

describe('the clock', () => {
  it('runs at its rate from where it was set, stands while stopped, and wraps into the clip', () => {
    let c = rebaseClock(stoppedClock(0, 0), 0, { running: true })
    expect(clockAt(c, 1500)).toBeCloseTo(1.5)
    c = rebaseClock(c, 1500, { rate: 1.03 })
    expect(clockAt(c, 2500)).toBeCloseTo(2.53)
    c = rebaseClock(c, 2500, { running: false })
    expect(clockAt(c, 9000)).toBeCloseTo(2.53)
    expect(msUntil(c, 3, 9000)).toBe(Infinity)
    c = rebaseClock(c, 9000, { running: true, rate: 1, base: 0.25 })
    expect(msUntil(c, 0.5, 9000)).toBeCloseTo(250)
    expect(msUntil(c, 0.1, 9000)).toBe(1)
    expect(clipTimeOf(2.53, 0.8)).toBeCloseTo(0.13)
    expect(clipTimeOf(-0.1, 0.8)).toBeCloseTo(0.7)
    expect(clipTimeOf(5, 0)).toBe(0)
  })
})
