// When each frame of a clip is shown: the player's clock (media time that
// runs on from pass to pass of the loop), which decoded frame is due, and
// where decoding starts for a point of the clip. Times are in seconds; a
// frame's stamp is its place on the unwrapped clock (pass x length + its
// time in the clip).

/** The clip's samples in decode order: presentation times (first shown frame at 0) and key-frame marks. */
export interface ClipSampleTimes {
  cts: ArrayLike<number>
  sync: ArrayLike<number>
  /** Length of one pass. */
  duration: number
}

export interface ClipClock {
  /** Clock reading at `at`. */
  base: number
  /** Wall time (ms) of that reading. */
  at: number
  rate: number
  running: boolean
}

export const stoppedClock = (base = 0, at = 0): ClipClock => ({ base, at, rate: 1, running: false })

/** The clock's reading at wall time `now` (ms). */
export function clockAt(c: ClipClock, now: number): number {
  return c.running ? c.base + ((now - c.at) / 1000) * c.rate : c.base
}

/** The same reading from now on, with other settings. */
export function rebaseClock(c: ClipClock, now: number, patch: Partial<Omit<ClipClock, 'base' | 'at'>> & { base?: number } = {}): ClipClock {
  return { ...c, ...patch, base: patch.base ?? clockAt(c, now), at: now }
}

/** A place on the unwrapped clock as a time within the clip. */
export function clipTimeOf(position: number, duration: number): number {
  if (!(duration > 0)) return 0
  return ((position % duration) + duration) % duration
}

/**
 * Where to decode from to show `time` of the clip: the last key frame (in
 * decode order) presented at or before it, else the first sample.
 */
export function keyFrameFor(samples: ClipSampleTimes, time: number): number {
  let best = 0
  let bestCts = -Infinity
  for (let i = 0; i < samples.cts.length; i++) {
    if (!samples.sync[i]) continue
    const t = samples.cts[i]
    if (t <= time + 1e-6 && t > bestCts) {
      best = i
      bestCts = t
    }
  }
  return best
}

/** Decode-order samples looked at for the first frame: a first group is never longer in a clip the page plays. */
export const FIRST_FRAME_SAMPLES_MAX = 300

/**
 * The samples (decode order, `first` to `last` inclusive) that show the
 * clip's first frame: from the key frame it needs up to the frame shown
 * first, which comes later in decode order when frames are reordered.
 */
export function firstFrameSamples(samples: ClipSampleTimes): { first: number; last: number } {
  const first = keyFrameFor(samples, 0)
  let last = first
  const end = Math.min(samples.cts.length, first + FIRST_FRAME_SAMPLES_MAX)
  for (let i = first + 1; i < end && !samples.sync[i]; i++) if (samples.cts[i] < samples.cts[last]) last = i
  return { first, last }
}

/**
 * Of frames waiting in stamp order, the index of the one due at `position`
 * (the last stamped at or before it); -1 when none is due yet.
 */
export function dueFrame(stamps: readonly number[], position: number): number {
  let due = -1
  for (let i = 0; i < stamps.length && stamps[i] <= position + 1e-6; i++) due = i
  return due
}

/** Milliseconds of wall time until `stamp` is due, at least 1; Infinity while the clock stands. */
export function msUntil(c: ClipClock, stamp: number, now: number): number {
  if (!c.running || !(c.rate > 0)) return Infinity
  return Math.max(1, ((stamp - clockAt(c, now)) / c.rate) * 1000)
}
