// GIF frame timing: delays fitted to the frame count, and which frame shows
// at a given moment of a looping animation.
export const DEFAULT_GIF_DELAY_MS = 100

/** One delay per frame: none known gives 100 ms each; extra ones are cut, missing ones repeat the last. */
export function fitGifDelays(delays: readonly number[], frameCount: number): number[] {
  const n = Math.max(1, Math.floor(frameCount))
  if (delays.length === 0) return new Array<number>(n).fill(DEFAULT_GIF_DELAY_MS)
  const out = delays.slice(0, n)
  while (out.length < n) out.push(out[out.length - 1])
  return out
}

/** A delay that is not above 0 (or not a number) plays as 100 ms. */
export function playableDelay(ms: number): number {
  return Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_GIF_DELAY_MS
}

export interface GifPosition {
  index: number
  /** Time until the shown frame changes, at least 1 ms. */
  msUntilNext: number
}

export function gifFrameAt(delays: readonly number[], elapsedMs: number): GifPosition {
  if (delays.length <= 1) return { index: 0, msUntilNext: DEFAULT_GIF_DELAY_MS }
  const played = delays.map(playableDelay)
  const total = played.reduce((a, b) => a + b, 0)
  let t = ((elapsedMs % total) + total) % total
  for (let i = 0; i < played.length; i++) {
    if (t < played[i]) return { index: i, msUntilNext: Math.max(1, played[i] - t) }
    t -= played[i]
  }
  return { index: 0, msUntilNext: Math.max(1, played[0]) }
}
