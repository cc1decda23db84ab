import { describe, expect, it } from 'vitest'
import { clipTimeOf, planLoopFeed, streamTimeFor, type LoopFeed } from './clipLoop'

describe('feeding a looping clip', () => {
  const cases: [string, LoopFeed, ReturnType<typeof planLoopFeed>][] = [
    ['nothing appended: the first pass', { currentTime: 0, buffered: null, period: 1, passes: 0 }, { kind: 'append', offset: 0 }],
    ['a short clip keeps 3 s ahead', { currentTime: 0.5, buffered: { start: 0, end: 3 }, period: 1, passes: 3 }, { kind: 'append', offset: 3 }],
    ['3 s ahead is enough', { currentTime: 0.5, buffered: { start: 0, end: 4 }, period: 1, passes: 4 }, null],
    ['a long clip keeps one pass ahead', { currentTime: 5, buffered: { start: 0, end: 10 }, period: 10, passes: 1 }, { kind: 'append', offset: 10 }],
    ['played passes are dropped, one second behind the pass being played kept', { currentTime: 7.5, buffered: { start: 0, end: 11 }, period: 1, passes: 11 }, { kind: 'drop', end: 6 }],
    ['less than a second to drop waits', { currentTime: 7.5, buffered: { start: 5.5, end: 11 }, period: 1, passes: 11 }, null],
    ['a long clip keeps the whole pass being played', { currentTime: 19, buffered: { start: 0, end: 30 }, period: 10, passes: 3 }, { kind: 'drop', end: 9 }],
    ['dropping comes before appending', { currentTime: 8.5, buffered: { start: 0, end: 11 }, period: 1, passes: 11 }, { kind: 'drop', end: 7 }],
    ['no period, nothing to do', { currentTime: 1, buffered: null, period: 0, passes: 0 }, null],
  ]
  it.each(cases)('%s', (_, feed, want) => expect(planLoopFeed(feed)).toEqual(want))
})

describe('clip time and stream time', () => {
  it.each([
    [0, 2, 0],
    [5.5, 2, 1.5],
    [4, 2, 0],
  ])('stream %s, period %s → clip %s', (stream, period, want) => expect(clipTimeOf(stream, period)).toBeCloseTo(want, 9))

  // [clip time wanted, playback at, period, appended span, stream time]
  const cases: [number, number, number, { start: number; end: number } | null, number][] = [
    [1.2, 10.5, 2, null, 11.2],
    [0.1, 11.9, 2, null, 12.1], // just after the loop point, not 1.8 s back
    [1.9, 12.1, 2, null, 11.9], // just before it
    [0.5, 0.2, 1, { start: 0, end: 3 }, 0.5],
    [0.9, 6.05, 1, { start: 6, end: 9 }, 6.9], // 5.9 is already dropped
    [0.3, 0.1, 10, null, 0.3],
  ]
  it.each(cases)('clip %s at %s (period %s, span %o) → %s', (clip, at, period, span, want) =>
    expect(streamTimeFor(clip, at, period, span)).toBeCloseTo(want, 9),
  )
})
