// A loop that polls at a fixed period measured from start to start, never two
// polls at once: a slow poll is followed by the next one straight away.
export interface LoopTimers {
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export const realTimers: LoopTimers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
}

export interface PollLoop {
  start(): void
  stop(): void
  readonly running: boolean
}

/** `poll` must not throw; what it does with its own failures is its business. */
export function createPollLoop(poll: () => Promise<void>, periodMs: number, timers: LoopTimers = realTimers): PollLoop {
  let running = false
  // A stop and a new start while a poll is in flight must not leave two loops.
  let generation = 0
  let timer: unknown = null

  async function tick(gen: number): Promise<void> {
    timer = null
    if (!running || gen !== generation) return
    const started = timers.now()
    try {
      await poll()
    } catch {
      // the poll reports its own failures
    }
    if (!running || gen !== generation) return
    const wait = Math.max(0, periodMs - (timers.now() - started))
    timer = timers.setTimeout(() => void tick(gen), wait)
  }

  return {
    start() {
      if (running) return
      running = true
      void tick(++generation)
    },
    stop() {
      running = false
      generation++
      if (timer !== null) timers.clearTimeout(timer)
      timer = null
    },
    get running() {
      return running
    },
  }
}

/**
 * A loop run while it is both started and wanted. `want(false)` parks it
 * (nothing is scheduled while nobody needs its results); `want(true)` on a
 * started loop runs the next poll at once, so a reader that comes back gets
 * a fresh result without waiting out a period.
 */
export interface WantedLoop {
  start(): void
  stop(): void
  want(wanted: boolean): void
  readonly running: boolean
}

export function createWantedLoop(loop: PollLoop, wanted = true): WantedLoop {
  let started = false
  const apply = () => {
    if (started && wanted) loop.start()
    else loop.stop()
  }
  return {
    start() {
      started = true
      apply()
    },
    stop() {
      started = false
      apply()
    },
    want(w) {
      if (w === wanted) return
      wanted = w
      apply()
    },
    get running() {
      return loop.running
    },
  }
}
