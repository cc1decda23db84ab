// The last encoded screen frame of a preview whose pictures have not changed
// since: a still theme is encoded once per change, not once per frame.

export interface CaptureCache<T> {
  /** Something was drawn: the next capture encodes again. */
  invalidate(): void
  /** The bytes encoded under `key` with nothing drawn since, if any. */
  get(key: string): T | null
  /** Keeps what was encoded, unless something was drawn while it was being encoded. */
  set(key: string, value: T, drawnAtStart: number): void
  /** The draw count now; pass it to `set` for an encode started now. */
  drawn(): number
}

/** `onInvalidate` hears of every draw (after the cache forgot its bytes). */
export function createCaptureCache<T>(onInvalidate?: () => void): CaptureCache<T> {
  let draws = 0
  let kept: { key: string; value: T; draws: number } | null = null
  return {
    invalidate() {
      draws++
      kept = null
      onInvalidate?.()
    },
    get(key) {
      return kept && kept.key === key && kept.draws === draws ? kept.value : null
    },
    set(key, value, drawnAtStart) {
      kept = drawnAtStart === draws ? { key, value, draws } : null
    },
    drawn: () => draws,
  }
}
