// When to paint a playing video's next frame. The per-frame callback is the
// best clock, but some engines offer it and never call it (WebKitGTK with
// its GStreamer player): a callback that stays silent while the video plays
// sends this clip over to a steady timer for good.

/** How long a playing video may stay silent before the timer takes over. */
export const FRAME_CALLBACK_PROBE_MS = 250
/** The timer's pace: at least as often as a clip's frames change. */
export const FRAME_TIMER_MS = 1000 / 30

export interface FrameClockDeps {
  /** Asks for a call at the next presented frame; absent when the engine has none. */
  requestFrame?: (cb: () => void) => number
  cancelFrame?: (id: number) => void
  /** The video is playing and has frames (a silent callback means something then). */
  playing(): boolean
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(h: unknown): void
}

export function createFrameClock(d: FrameClockDeps) {
  // null: not known yet; true: the callback has been heard; false: use the timer
  let callbacks: boolean | null = d.requestFrame ? null : false

  return {
    /** Calls `cb` once, at the next frame. */
    next(cb: () => void): void {
      if (callbacks === false || !d.requestFrame) {
        d.setTimeout(cb, FRAME_TIMER_MS)
        return
      }
      let done = false
      let probe: unknown = null
      const id = d.requestFrame(() => {
        if (done) return
        done = true
        callbacks = true
        if (probe !== null) d.clearTimeout(probe)
        cb()
      })
      if (callbacks === true) return
      probe = d.setTimeout(() => {
        if (done) return
        done = true
        if (d.playing()) {
          callbacks = false
          d.cancelFrame?.(id)
        }
        cb()
      }, FRAME_CALLBACK_PROBE_MS)
    },
    /** 'callback', 'timer' or 'unknown': which clock drives the frames. */
    get mode(): 'callback' | 'timer' | 'unknown' {
      return callbacks === null ? 'unknown' : callbacks ? 'callback' : 'timer'
    },
  }
}
