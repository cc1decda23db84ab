// A value that moves to each new target over a short time in a few steps.
// Gauges use it instead of a CSS transition: a transition repaints on every
// display frame, a few steps repaint a few times. A move smaller than
// `minMove` (a couple of pixels on a gauge) is made at once.
export interface TweenTimers {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export interface SteppedTween {
  set(target: number): void
  stop(): void
}

export function createSteppedTween(
  onValue: (value: number) => void,
  durationMs = 400,
  steps = 4,
  minMove = 0.02,
  timers: TweenTimers = {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  },
): SteppedTween {
  let current: number | null = null
  let timer: unknown = null
  const stop = () => {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
  }
  return {
    set(target) {
      if (!Number.isFinite(target)) target = 0
      stop()
      if (current === null || Math.abs(target - current) < minMove) {
        current = target
        onValue(target)
        return
      }
      const from = current
      let k = 0
      const tick = () => {
        k++
        current = k >= steps ? target : from + ((target - from) * k) / steps
        onValue(current)
        timer = k >= steps ? null : timers.setTimeout(tick, durationMs / steps)
      }
      tick()
    },
    stop,
  }
}
