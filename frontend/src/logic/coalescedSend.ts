// Sends of a dragged control: at most one packet per control every 30 ms and
// one on its way at a time; the packet is built when it goes, so the latest
// value wins and stale values are never queued.
import { realTimers, type LoopTimers } from './pollLoop'

export const CONTROL_SEND_INTERVAL_MS = 30

export interface CoalescedSender {
  /** Asks for a send of what `build` answers when its turn comes. */
  request(control: string, build: () => ArrayLike<number> | null): void
  /** Sends what is still waiting now and stops the timers. */
  flush(): void
}

interface Control {
  build: (() => ArrayLike<number> | null) | null
  lastAt: number
  busy: boolean
  timer: unknown
}

export function createCoalescedSender(
  send: (packet: ArrayLike<number>) => Promise<unknown>,
  timers: LoopTimers = realTimers,
  intervalMs = CONTROL_SEND_INTERVAL_MS,
): CoalescedSender {
  const controls = new Map<string, Control>()

  function go(c: Control): void {
    c.timer = null
    const build = c.build
    c.build = null
    const packet = build?.()
    if (!packet) return
    c.busy = true
    c.lastAt = timers.now()
    void send(packet)
      .catch(() => undefined)
      .finally(() => {
        c.busy = false
        if (c.build) schedule(c)
      })
  }

  function schedule(c: Control): void {
    if (c.busy || c.timer !== null) return
    const wait = c.lastAt + intervalMs - timers.now()
    if (wait <= 0) go(c)
    else c.timer = timers.setTimeout(() => go(c), wait)
  }

  return {
    request(control, build) {
      let c = controls.get(control)
      if (!c) controls.set(control, (c = { build: null, lastAt: -Infinity, busy: false, timer: null }))
      c.build = build
      schedule(c)
    },
    flush() {
      for (const c of controls.values()) {
        if (c.timer !== null) timers.clearTimeout(c.timer)
        c.timer = null
        if (c.build && !c.busy) go(c)
      }
    },
  }
}
