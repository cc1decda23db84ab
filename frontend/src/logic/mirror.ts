// Feeds a screen from its open page: one capture at a time, the next one
// period after the last began (at once after a slow one), or, for a video
// played in the page, on the video's own frames. A capture that gives the
// same bytes as the last one sent is not posted again: the back end repeats
// the last frame at the pace posted with it, and the next capture waits for
// the preview to draw something (a GIF's next frame, a widget, the clock) or
// for a look now and then.
export const MIRROR_FRAME_INTERVAL_MS = 1000 / 30
/** The back end's repeat of a still frame: the pace the screen got when every frame was posted. */
export const MIRROR_KEEPALIVE_MS = Math.floor(MIRROR_FRAME_INTERVAL_MS)
/** With the picture unchanged and nothing drawn, a capture looks again this often. */
export const MIRROR_UNCHANGED_RECHECK_MS = 1000
export const MIRROR_MP4_FRAME_INTERVAL_MS = 1000 / 18
/** With a video theme but no video frame for this long, a capture is made anyway (and the theme looked at again). */
export const MIRROR_VIDEO_STALL_MS = 500
export const MIRROR_DELAYED_START_IDLE_MS = 400
export const MIRROR_DELAYED_START_EXTRA_MS = 350

export interface MirrorDeps {
  /** The screen's frame now, or null when it could not be made. */
  capture(): Promise<Uint8Array | null>
  /** Posts a frame; without a pace the back end repeats it at its own. */
  submit(bytes: Uint8Array, keepAliveMs: number | undefined): void
  connected(): boolean
  /** Sending is suspended (native playback took over) or the page is hidden. */
  halted(): boolean
  videoTheme(): boolean
  /** Registers (or with null, removes) the per-video-frame callback. */
  onVideoFrame(cb: (() => void) | null): void
  /** Registers (or with null, removes) the callback for "the preview drew something". */
  onChange(cb: (() => void) | null): void
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(h: unknown): void
}

export function createMirror(d: MirrorDeps) {
  let running = false
  let capturing = false
  let rerun = false
  let lastCapture = 0
  let timer: unknown = null
  let videoDriven = false
  // The bytes last posted; the same bytes again are not posted.
  let lastSent: Uint8Array | null = null
  // Something was drawn since the running capture began.
  let dirty = false
  // The picture was unchanged at the last capture: the next waits for a draw.
  let waiting = false

  const period = () => (d.videoTheme() ? MIRROR_MP4_FRAME_INTERVAL_MS : MIRROR_FRAME_INTERVAL_MS)

  function clearTimer() {
    if (timer !== null) d.clearTimeout(timer)
    timer = null
  }

  function later(ms: number) {
    clearTimer()
    timer = d.setTimeout(() => {
      timer = null
      void capture()
    }, ms)
  }

  // The theme may turn between a video and a picture at any time (its
  // background loads after the page asked for it): the pace follows what
  // plays now.
  function follow(): void {
    const video = d.videoTheme()
    if (video === videoDriven) return
    videoDriven = video
    d.onVideoFrame(video ? onVideoFrame : null)
  }

  function stop(): void {
    clearTimer()
    d.onVideoFrame(null)
    d.onChange(null)
    running = false
    rerun = false
    videoDriven = false
    waiting = false
    lastSent = null
  }

  // The preview drew: a mirror waiting on an unchanged picture captures
  // again, one period after the last capture began.
  function onChange(): void {
    dirty = true
    if (!running || !waiting) return
    waiting = false
    later(Math.max(0, period() - (d.now() - lastCapture)))
  }

  async function capture(): Promise<void> {
    if (!running) return
    if (d.halted()) return stop()
    if (capturing) {
      rerun = true
      return
    }
    clearTimer()
    follow()
    capturing = true
    waiting = false
    dirty = false
    let unchanged = false
    const began = d.now()
    try {
      const bytes = await d.capture()
      if (bytes && running && d.connected()) {
        unchanged = bytes === lastSent
        if (!unchanged) d.submit(bytes, videoDriven ? undefined : MIRROR_KEEPALIVE_MS)
        lastSent = bytes
        lastCapture = began
      }
    } catch {
      // a frame that cannot be made is skipped
    } finally {
      capturing = false
    }
    if (!running) return
    if (rerun) {
      rerun = false
      void capture()
      return
    }
    // A video's own frames drive the captures; a stalled or vanished video
    // still gets one now and then.
    if (videoDriven) return later(MIRROR_VIDEO_STALL_MS)
    if (unchanged && !dirty) {
      waiting = true
      return later(MIRROR_UNCHANGED_RECHECK_MS)
    }
    const wait = period() - (d.now() - began)
    if (wait <= 0) {
      void capture()
      return
    }
    later(wait)
  }

  function onVideoFrame(): void {
    if (!running) return
    if (d.halted()) return stop()
    if (!capturing && d.now() - lastCapture >= period()) void capture()
  }

  return {
    start(): void {
      if (running) {
        // A restart posts what it captures, changed or not.
        rerun = false
        lastSent = null
        void capture()
        return
      }
      running = true
      rerun = false
      lastCapture = 0
      lastSent = null
      d.onChange(onChange)
      follow()
      if (videoDriven) later(MIRROR_VIDEO_STALL_MS)
      else void capture()
    },
    stop,
    get running() {
      return running
    },
  }
}

export type Mirror = ReturnType<typeof createMirror>
