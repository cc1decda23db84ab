// An endlessly looping clip as one stream: pass n of the clip is appended at
// n periods, a little ahead of where playback is, and passes already played
// are dropped. Playback never reaches an end, so it never has to seek back
// to the start. The clip's own time is the stream's time modulo the period.

/** Keep at least this much appended ahead of playback (seconds), and never less than one pass. */
export const LOOP_AHEAD_S = 3
/** Drop what lies more than this behind the start of the pass being played (seconds). */
export const LOOP_KEEP_BEHIND_S = 1
/** Do not bother dropping less than this (seconds). */
const SMALLEST_DROP_S = 1

/** A span of the stream (seconds). */
export interface StreamSpan {
  start: number
  end: number
}

export interface LoopFeed {
  /** Playback position in the stream. */
  currentTime: number
  /** Appended span of the stream, or null when nothing is appended. */
  buffered: StreamSpan | null
  period: number
  /** Passes appended so far. */
  passes: number
}

export type LoopFeedAction = { kind: 'append'; offset: number } | { kind: 'drop'; end: number } | null

/** What the stream needs next: dropping played passes first, then another pass, or nothing. */
export function planLoopFeed({ currentTime, buffered, period, passes }: LoopFeed): LoopFeedAction {
  if (!(period > 0)) return null
  if (buffered) {
    const dropEnd = Math.floor(currentTime / period) * period - LOOP_KEEP_BEHIND_S
    if (dropEnd - buffered.start >= SMALLEST_DROP_S) return { kind: 'drop', end: dropEnd }
  }
  const end = buffered?.end ?? 0
  if (end - currentTime < Math.max(LOOP_AHEAD_S, period)) return { kind: 'append', offset: passes * period }
  return null
}

/** Where in the clip the stream is. */
export function clipTimeOf(streamTime: number, period: number): number {
  if (!(period > 0)) return 0
  return ((streamTime % period) + period) % period
}

/**
 * The stream time showing `clipTime` that lies nearest to the playback
 * position, kept inside the appended span when one pass there will do.
 */
export function streamTimeFor(clipTime: number, currentTime: number, period: number, buffered: StreamSpan | null): number {
  if (!(period > 0)) return currentTime
  const base = Math.floor(currentTime / period) * period
  let t = base + clipTimeOf(clipTime, period)
  if (t - currentTime > period / 2) t -= period
  else if (currentTime - t > period / 2) t += period
  if (buffered) {
    if (t < buffered.start && t + period <= buffered.end) t += period
    else if (t > buffered.end && t - period >= buffered.start) t -= period
  }
  return Math.max(0, t)
}
