import { describe, expect, it } from 'vitest'
import {
  deviceMediaTime,
  initialNativeSyncState,
  nativeSyncSeeked,
  nativeSyncStep,
  wrappedDrift,
  type NativeSyncState,
} from './nativeSync'

const D = 10
const ev = (mediaSec: number | null, extra: Partial<{ generation: number; frameIndex: number; fps: number }> = {}) => ({
  serialNumber: 'k',
  generation: 1,
  frameIndex: 0,
  fps: 0,
  mediaSec,
  ...extra,
})
const following = (over: Partial<NativeSyncState> = {}): NativeSyncState => ({ ...initialNativeSyncState(), generation: 1, ...over })

describe('preview video following the device', () => {
  // [what, state, video time, device time, now, rate set, seek to]
  const cases: [string, NativeSyncState, number, number, number, number | null, number | null][] = [
    ['0.3 s ahead slows down', following(), 5.3, 5, 1000, 0.97, null],
    ['0.3 s behind speeds up', following(), 4.7, 5, 1000, 1.03, null],
    ['0.3 s within 400 ms of an adjustment waits', following({ lastAdjustAt: 700 }), 5.3, 5, 1000, null, null],
    ['0.3 s just after 400 ms adjusts', following({ lastAdjustAt: 600 }), 5.3, 5, 1000, 0.97, null],
    ['0.05 s while slowed returns to 1', following({ rate: 0.97, lastAdjustAt: 900 }), 5.05, 5, 1000, 1, null],
    ['0.05 s at rate 1 stays', following(), 5.05, 5, 1000, null, null],
    ['0.15 s while slowed keeps slowing', following({ rate: 0.97, lastAdjustAt: 0 }), 5.15, 5, 1000, null, null],
    ['0.15 s behind while slowed turns fast', following({ rate: 0.97, lastAdjustAt: 0 }), 4.85, 5, 1000, 1.03, null],
    ['0.15 s at rate 1 is tolerated', following(), 5.15, 5, 1000, null, null],
    ['0.7 s seeks after 400 ms', following({ lastAdjustAt: 500 }), 5.7, 5, 1000, 1, 5],
    ['0.7 s does not seek within 400 ms', following({ lastAdjustAt: 800 }), 5.7, 5, 1000, null, null],
    ['0.7 s waits for a pending seek', following({ seekSince: 600 }), 5.7, 5, 1000, null, null],
    ['a seek unanswered for 800 ms no longer holds', following({ seekSince: 100 }), 5.7, 5, 1000, 1, 5],
    ['across the loop point: +0.2 s, not -9.8 s', following(), 0.1, 9.9, 1000, null, null],
    ['across the loop point the other way: -0.3 s', following(), 9.8, 0.1, 1000, 1.03, null],
  ]
  it.each(cases)('%s', (_, state, video, device, now, rate, seekTo) => {
    const step = nativeSyncStep(state, ev(device), { currentTime: video, duration: D }, now)
    expect([step.rate, step.seekTo]).toEqual([rate, seekTo])
  })

  it('a new generation starts over at 0', () => {
    const step = nativeSyncStep(following({ rate: 1.03, lastAdjustAt: 900, seekSince: 950 }), ev(7, { generation: 2 }), { currentTime: 3, duration: D }, 1000)
    expect(step).toEqual({ state: { generation: 2, seekSince: null, lastAdjustAt: null, rate: 1 }, rate: 1, seekTo: 0 })
    // Already at the start: no seek.
    expect(nativeSyncStep(following(), ev(7, { generation: 2 }), { currentTime: 0.05, duration: D }, 1000).seekTo).toBeNull()
  })

  it('a sequence: slow, back to 1, a large drift held, then sought', () => {
    let s = following()
    const at = (video: number, device: number, now: number) => {
      const step = nativeSyncStep(s, ev(device), { currentTime: video, duration: D }, now)
      s = step.state
      return [step.rate, step.seekTo]
    }
    expect(at(5.3, 5, 1000)).toEqual([0.97, null])
    expect(at(5.05, 5, 1100)).toEqual([1, null])
    expect(at(5.7, 5, 1200)).toEqual([null, null])
    expect(at(5.7, 5, 1400)).toEqual([1, 5])
    expect(at(6.9, 5.2, 1500)).toEqual([null, null])
    s = nativeSyncSeeked(s)
    expect(at(5.25, 5.2, 1900)).toEqual([null, null])
  })

  it('nothing to follow: too short, unknown length, no device time', () => {
    for (const [duration, e] of [[0.2, ev(0.1)], [NaN, ev(0.1)], [D, ev(null)], [D, ev(-1)]] as const) {
      const step = nativeSyncStep(following(), e, { currentTime: 3, duration }, 1000)
      expect([step.rate, step.seekTo]).toEqual([null, null])
    }
  })
})

describe('device media time and drift', () => {
  it.each([
    [{ mediaSec: 12.5, frameIndex: 0, fps: 30 }, 2.5],
    [{ mediaSec: null, frameIndex: 330, fps: 30 }, 1],
    [{ mediaSec: Number.NaN, frameIndex: 60, fps: 30 }, 2],
    [{ mediaSec: null, frameIndex: 60, fps: 0 }, null],
  ])('%o → %s', (e, want) => {
    const got = deviceMediaTime(e, D)
    if (want === null) expect(got).toBeNull()
    else expect(got).toBeCloseTo(want, 9)
  })

  it.each([
    [0.1, 9.9, 0.2],
    [9.9, 0.1, -0.2],
    [5, 0, -5],
    [3, 1, 2],
  ])('video %s, device %s → %s', (v, d, want) => expect(wrappedDrift(v, d, D)).toBeCloseTo(want, 9))
})
