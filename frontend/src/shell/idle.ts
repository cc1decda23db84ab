// The page's idle moments: work that can wait runs when the page has nothing
// else to do, or after `timeoutMs` at the latest; where the web view has no
// idle callbacks, after `fallbackMs`.
type IdleWindow = Window & { requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number }

export function whenIdle(cb: () => void, timeoutMs: number, fallbackMs = 0): void {
  const w = window as IdleWindow
  if (w.requestIdleCallback) w.requestIdleCallback(cb, { timeout: timeoutMs })
  else setTimeout(cb, fallbackMs)
}

export const idle = (timeoutMs: number, fallbackMs = 0): Promise<void> =>
  new Promise((resolve) => whenIdle(resolve, timeoutMs, fallbackMs))

/** Resolves in a task of its own, behind what is due already: a long run of work let out of one stop. */
export const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0))

/**
 * Resolves once the page has drawn what its last change asked for (or after
 * `limitMs` in a page that draws nothing, hidden): work that waits for it
 * keeps out of the stop that drawing makes. The first timeout, queued in the
 * frame, runs as soon as the frame is painted, ahead of what came due while
 * it painted (a click, the page's own timers); the second waits behind those,
 * so that a view drawn in steps lets the page answer between its steps.
 */
export function afterPaint(limitMs = 200): Promise<void> {
  return new Promise((resolve) => {
    const limit = setTimeout(resolve, limitMs)
    requestAnimationFrame(() =>
      setTimeout(
        () =>
          setTimeout(() => {
            clearTimeout(limit)
            resolve()
          }, 0),
        0,
      ),
    )
  })
}
