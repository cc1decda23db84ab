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

/**
 * Resolves once the page has drawn what its last change asked for (or after
 * `limitMs` in a page that draws nothing, hidden): work that waits for it
 * keeps out of the stop that drawing makes.
 */
export function afterPaint(limitMs = 200): Promise<void> {
  return new Promise((resolve) => {
    const limit = setTimeout(resolve, limitMs)
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(limit)
        resolve()
      }, 0),
    )
  })
}
