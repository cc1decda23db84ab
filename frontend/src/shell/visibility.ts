// Page visibility: a page hidden long enough (a sleep, a locked session)
// rescans the devices and restarts background sending when it comes back.
export const RESCAN_AFTER_HIDDEN_MS = 3000

export interface VisibilityWatch {
  /** Feed every visibility change; answers whether a long absence ended. */
  change(hidden: boolean, nowMs: number): boolean
}

export function createVisibilityWatch(): VisibilityWatch {
  let hiddenAt: number | null = null
  return {
    change(hidden, nowMs) {
      if (hidden) {
        hiddenAt = nowMs
        return false
      }
      const since = hiddenAt
      hiddenAt = null
      return since !== null && nowMs - since >= RESCAN_AFTER_HIDDEN_MS
    },
  }
}

/** Per-key gate: lets one event through per key within the window. */
export function createKeyedThrottle(windowMs: number) {
  const last = new Map<string, number>()
  return (key: string, nowMs: number): boolean => {
    const prev = last.get(key)
    if (prev !== undefined && nowMs - prev < windowMs) return false
    last.set(key, nowMs)
    return true
  }
}
