// Feeds a screen from its open page: one capture at a time, the next one
// period after the last began (at once after a slow one), or, for a video
// played in the page, on the video's own frames.
export const MIRROR_FRAME_INTERVAL_MS = 1000 / 30
export const MIRROR_MP4_FRAME_INTERVAL_MS = 1000 / 18
/** With a video theme but no video frame for this long, a capture is made anyway (and the theme looked at again). */
export const MIRROR_VIDEO_STALL_MS = 500
export const MIRROR_DELAYED_START_IDLE_MS = 400
export const MIRROR_DELAYED_START_EXTRA_MS = 350

export interface MirrorDeps {
  /** The screen's frame now, or null when it could not be made. */
  capture(): Promise<Uint8Array | null>
  submit(bytes: Uint8Array): void
  connected(): boolean
  /** Sending is suspended (native playback took over) or the page is hidden. */
  halted(): boolean
  videoTheme(): boolean
  /** Registers (or with null, removes) the per-video-frame callback. */
  onVideoFrame(cb: (() => void) | null): void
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
    running = false
    rerun = false
    videoDriven = false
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
    const began = d.now()
    try {
      const bytes = await d.capture()
      if (bytes && running && d.connected()) {
        d.submit(bytes)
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
        rerun = false
        void capture()
        return
      }
      running = true
      rerun = false
      lastCapture = 0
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
