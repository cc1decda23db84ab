// Background players: a GIF animated by its own frame delays, and a video
// that loops without a gap. Both draw with the theme's crop.
import { coverDrawRect, IDENTITY_CROP, rotatedFrame, type ThemeCrop } from '../logic/crop'
import { gifFrameAt } from '../logic/gifTiming'
import { GifFrameDecoder } from './gifDecoder'
import type { PreparedGif } from './themeMedia'
import { createFrameClock } from '../logic/videoFrameClock'
import { createIdlePool } from '../logic/idlePool'
import { LoopingSource, loopingClipFor } from './loopingSource'

type VideoWithFrames = HTMLVideoElement & {
  requestVideoFrameCallback(cb: () => void): number
  cancelVideoFrameCallback?(id: number): void
}

export type Ctx2D = CanvasRenderingContext2D

/** The promise's outcome, or a failure named `what` after `ms`. */
function withLimit<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what)), ms)
    work.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e)),
    )
  })
}

/** Black, then the source placed by cover and crop in a frame of w x h. */
export function drawCovered(ctx: Ctx2D, source: CanvasImageSource, sw: number, sh: number, w: number, h: number, crop: ThemeCrop): void {
  ctx.fillStyle = '#000'
  ctx.fillRect(0, 0, w, h)
  if (!sw || !sh) return
  const r = coverDrawRect({ width: w, height: h }, { width: sw, height: sh }, crop)
  ctx.drawImage(source, r.x, r.y, r.width, r.height)
}

/** A GIF player behind its frames asks for its next turn this soon. */
export const GIF_CATCH_UP_MS = 16

export class GifBackground {
  private decoder: GifFrameDecoder | null = null
  private delays: number[] = [100]
  private frameCount = 1
  private started = performance.now()
  private lastDrawn = -1
  private first: ImageBitmap | null = null
  private crop: ThemeCrop = { ...IDENTITY_CROP }
  private token = 0

  loadFromPrepared(gif: PreparedGif): void {
    const mine = ++this.token
    this.frameCount = gif.frameCount
    this.delays = gif.delays
    this.first = gif.firstFrameBitmap
    this.started = performance.now()
    this.lastDrawn = -1
    this.decoder?.dispose()
    this.decoder = null
    // Beyond the page's budget: the first frame stays, as a still.
    if (gif.still) return
    // Set the decoder up off the current task; a newer load voids this one.
    queueMicrotask(() => {
      if (mine !== this.token) return
      try {
        const d = new GifFrameDecoder(gif.buffer)
        if (d.frameCount > this.frameCount) {
          const last = this.delays[this.delays.length - 1] ?? 100
          while (this.delays.length < d.frameCount) this.delays.push(last)
          this.frameCount = d.frameCount
        }
        this.decoder = d
      } catch (e) {
        console.error('GIF 解码器初始化失败', e)
      }
    })
  }

  get active(): boolean {
    return this.decoder !== null || this.first !== null
  }

  get animated(): boolean {
    return this.active && this.frameCount > 1
  }

  setCrop(crop: ThemeCrop): void {
    this.crop = crop
  }

  private currentIndex(now = performance.now()): number {
    return gifFrameAt(this.delays, now - this.started).index
  }

  shouldAdvanceFrame(): boolean {
    if (this.decoder) return this.currentIndex() !== this.lastDrawn
    return this.lastDrawn < 0
  }

  msUntilNextFrameEdge(now = performance.now()): number {
    if (this.frameCount <= 1) return 100
    const at = gifFrameAt(this.delays, now - this.started)
    // Still catching up on frames on the way: on at the next turn.
    return this.decoder && at.index !== this.lastDrawn ? Math.min(at.msUntilNext, GIF_CATCH_UP_MS) : at.msUntilNext
  }

  /** Draws the current frame (or one on the way to it) when it changed; answers whether it drew. */
  tick(ctx: Ctx2D, w: number, h: number, force = false): boolean {
    try {
      if (this.decoder) {
        const i = this.currentIndex()
        if (!force && i === this.lastDrawn) return false
        drawCovered(ctx, this.decoder.frame(i), this.decoder.width, this.decoder.height, w, h, this.crop)
        this.lastDrawn = this.decoder.composedIndex
        return true
      }
      if (this.first && (force || this.lastDrawn < 0)) {
        drawCovered(ctx, this.first, this.first.width, this.first.height, w, h, this.crop)
        this.lastDrawn = 0
        return true
      }
    } catch (e) {
      console.error('GIF 帧绘制失败', e)
    }
    return false
  }

  drawFirstFrame(ctx: Ctx2D, w: number, h: number): void {
    if (this.first) {
      drawCovered(ctx, this.first, this.first.width, this.first.height, w, h, this.crop)
      this.lastDrawn = 0
    } else {
      this.tick(ctx, w, h, true)
    }
  }

  /** Draws whatever frame is current, changed or not (a capture of another size). */
  redraw(ctx: Ctx2D, w: number, h: number): void {
    this.tick(ctx, w, h, true)
  }

  dispose(): void {
    this.token++
    this.decoder?.dispose()
    this.decoder = null
  }
}

export const VIDEO_LOOP_MARGIN_S = 0.05
/** A clip that has no frame by then is shown anyway: it plays once its data comes. */
export const VIDEO_LOAD_WAIT_MS = 8000
export const LOOP_SEEK_GUARD_MS = 800
export const IDLE_VIDEO_LIMIT = 2

/** Stops a media element, lets go of its clip and takes it out of the page. */
export function unloadVideo(video: HTMLVideoElement): void {
  video.pause()
  video.removeAttribute('src')
  video.load()
  video.remove()
}

interface IdleVideo {
  video: HTMLVideoElement
  loop: LoopingSource | null
}

function unloadIdle({ video, loop }: IdleVideo): void {
  loop?.detach()
  unloadVideo(video)
}

// The web engine keeps part of what it allocated for every media element that
// ever loaded a clip, after the element is gone: a clip shown again (its panel
// opened anew) plays in the element it played in before. Clip addresses live
// as long as the page, so an element kept under its address stays playable.
const idleVideos = createIdlePool<IdleVideo>(IDLE_VIDEO_LIMIT, unloadIdle)

export class VideoBackground {
  video: HTMLVideoElement
  private url = ''
  private disposed = false
  private crop: ThemeCrop = { ...IDENTITY_CROP }
  private seeking = false
  private seekGuard: ReturnType<typeof setTimeout> | null = null
  private frozen = false
  private externalClock = false
  private dispatchRun = 0
  private underlayRun = 0
  private pacedTimer: ReturnType<typeof setInterval> | null = null
  private plane: HTMLElement | null = null
  /** The clip as an endless stream, when this web view can play one. */
  private loop: LoopingSource | null = null
  /** Watches of the clip's frames, let go of on dispose. */
  private readonly frameWatches = new Set<() => void>()

  private readonly frameClock = createFrameClock({
    requestFrame: 'requestVideoFrameCallback' in HTMLVideoElement.prototype
      ? (cb) => (this.video as VideoWithFrames).requestVideoFrameCallback(cb)
      : undefined,
    cancelFrame: (id) => (this.video as VideoWithFrames).cancelVideoFrameCallback?.(id),
    playing: () => !this.video.paused && this.video.readyState >= 2,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  })

  constructor() {
    this.video = document.createElement('video')
    this.video.muted = true
    this.video.playsInline = true
    this.video.preload = 'auto'
    this.video.loop = false
    this.video.className = 'device-preview__underlay-video'
  }

  /**
   * Loads the clip and starts it playing; resolves once its first frame is
   * in, or after `waitMs` anyway (the element then shows the clip as soon as
   * it can play). Fails when the clip cannot be loaded at all.
   */
  async load(url: string, waitMs = VIDEO_LOAD_WAIT_MS): Promise<void> {
    const until = performance.now() + waitMs
    this.url = url
    const idle = idleVideos.take(url)
    if (idle && idle.video.readyState >= 2 && !idle.video.error) {
      idle.video.className = this.video.className
      this.video = idle.video
      this.loop = idle.loop
      // A looped stream plays on where it was; the clip's own element starts over.
      if (this.loop) this.loop.resume()
      else this.video.currentTime = 0
      this.listenWhilePlaying()
      return
    }
    if (idle) unloadIdle(idle)
    const clip = await loopingClipFor(url)
    if (this.disposed) return
    if (clip) {
      const loop = new LoopingSource(this.video, clip)
      try {
        await withLimit(loop.attach(), Math.max(0, until - performance.now()), 'media source too slow')
        this.loop = loop
      } catch {
        loop.detach()
        this.video.removeAttribute('src')
        this.video.load()
      }
    }
    if (!this.loop) {
      if (/^(https?:|asset:|blob:)/.test(url)) this.video.crossOrigin = 'anonymous'
      this.video.src = url
    }
    // Asked to play first: a paused element may hold its first frame back.
    this.listenWhilePlaying()
    await this.loaded(Math.max(0, until - performance.now()))
  }

  /** Resolves once the first frame is in, or after `ms` anyway; fails on a load error. */
  private loaded(ms: number): Promise<void> {
    if (this.video.readyState >= 2) return Promise.resolve()
    if (this.video.error) return Promise.reject(new Error('视频加载失败'))
    return new Promise<void>((resolve, reject) => {
      const ok = () => {
        cleanup()
        resolve()
      }
      const bad = () => {
        cleanup()
        reject(new Error('视频加载失败'))
      }
      const timer = setTimeout(ok, ms)
      const cleanup = () => {
        clearTimeout(timer)
        for (const e of ['loadeddata', 'canplay', 'playing']) this.video.removeEventListener(e, ok)
        this.video.removeEventListener('error', bad)
      }
      for (const e of ['loadeddata', 'canplay', 'playing']) this.video.addEventListener(e, ok)
      this.video.addEventListener('error', bad)
    })
  }

  private listenWhilePlaying(): void {
    this.video.addEventListener('timeupdate', this.onTime)
    this.video.addEventListener('ended', this.loopNow)
    this.video.addEventListener('seeked', this.onSeeked)
    void this.video.play().catch(() => {})
  }

  /** Resolves once a frame can be drawn, or after `ms` anyway. */
  waitForFrame(ms: number): Promise<void> {
    if (this.hasFrame) return Promise.resolve()
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(t)
        stop()
        resolve()
      }
      const t = setTimeout(done, ms)
      const stop = this.watchFrames(() => {
        if (this.hasFrame) done()
      })
    })
  }

  /** Whether the element reports a frame it could draw. */
  get hasFrame(): boolean {
    return this.video.readyState >= 2 && !!this.video.videoWidth
  }

  /**
   * Calls `cb` as the clip's frames come in (its first one, and each time
   * its time moves on) until the returned function is called or the player
   * is let go of.
   */
  watchFrames(cb: () => void): () => void {
    const video = this.video
    const events = ['loadeddata', 'canplay', 'seeked', 'timeupdate']
    const stop = () => {
      for (const e of events) video.removeEventListener(e, cb)
      this.frameWatches.delete(stop)
    }
    for (const e of events) video.addEventListener(e, cb)
    this.frameWatches.add(stop)
    return stop
  }

  /** Stops the clip where it is; drawing it no longer sets it going again. */
  holdStill(): void {
    this.frozen = true
    this.video.pause()
  }

  private onTime = () => {
    if (this.externalClock || this.frozen || this.loop) return
    const d = this.video.duration
    if (d > 0.1 && this.video.currentTime >= d - VIDEO_LOOP_MARGIN_S) this.loopNow()
  }

  private loopNow = () => {
    // One seek at a time: the media player can hang on seeks piled onto a pending one.
    if (this.frozen || this.seeking || this.video.seeking || this.loop) return
    this.seeking = true
    this.seekGuard = setTimeout(() => (this.seeking = false), LOOP_SEEK_GUARD_MS)
    this.video.currentTime = 0
    void this.video.play().catch(() => {})
  }

  private onSeeked = () => {
    this.seeking = false
    if (this.seekGuard) clearTimeout(this.seekGuard)
    this.seekGuard = null
  }

  get size(): { width: number; height: number } {
    return { width: this.video.videoWidth, height: this.video.videoHeight }
  }

  setCrop(crop: ThemeCrop): void {
    this.crop = crop
    this.placeVisible()
  }

  /** Draws the current frame, turned by `rotation` in the rotated frame; false when there is none yet. */
  drawFrame(ctx: Ctx2D, w: number, h: number, rotation = 0): boolean {
    const v = this.video
    if (this.seeking || v.readyState < 2 || !v.videoWidth || !v.videoHeight) return false
    if (v.paused && !v.seeking && !this.frozen) void v.play().catch(() => {})
    if (rotation === 0) {
      drawCovered(ctx, v, v.videoWidth, v.videoHeight, w, h, this.crop)
      return true
    }
    const box = rotatedFrame({ width: w, height: h }, rotation)
    ctx.save()
    ctx.clearRect(0, 0, w, h)
    ctx.fillStyle = '#000'
    ctx.fillRect(0, 0, w, h)
    ctx.translate(w / 2, h / 2)
    ctx.rotate((rotation * Math.PI) / 180)
    ctx.translate(-box.width / 2, -box.height / 2)
    drawCovered(ctx, v, v.videoWidth, v.videoHeight, box.width, box.height, this.crop)
    ctx.restore()
    return true
  }

  private nextFrame(cb: () => void): void {
    this.frameClock.next(cb)
  }

  /** Calls back once per presented frame, each call awaited before the next is asked for. */
  startDispatchLoop(callback: () => unknown): void {
    const run = ++this.dispatchRun
    const loop = async () => {
      if (run !== this.dispatchRun) return
      try {
        await callback()
      } finally {
        if (run === this.dispatchRun) this.nextFrame(() => void loop())
      }
    }
    this.nextFrame(() => void loop())
  }

  stopDispatchLoop(): void {
    this.dispatchRun++
  }

  /** Paints each presented frame (or `fps` times a second) into the underlay, then runs the hook. */
  startUnderlayLoop(ctx: Ctx2D, w: number, h: number, rotation: () => number, after?: () => void, fps?: number): void {
    this.stopUnderlayLoop()
    // Each start has its own run: a frame callback the last run still had
    // pending ends that run, instead of painting beside this one.
    const run = ++this.underlayRun
    const live = () => run === this.underlayRun
    const paint = () => {
      if (!live() || this.frozen) return
      if (this.drawFrame(ctx, w, h, rotation())) after?.()
    }
    paint()
    if (fps && fps > 0) {
      this.pacedTimer = setInterval(paint, 1000 / fps)
      return
    }
    const loop = () => {
      if (!live()) return
      paint()
      this.nextFrame(loop)
    }
    this.nextFrame(loop)
  }

  stopUnderlayLoop(): void {
    this.underlayRun++
    if (this.pacedTimer) clearInterval(this.pacedTimer)
    this.pacedTimer = null
  }

  // ---- the video itself on the page (native playback mode) ----

  showVisible(host: HTMLElement, bufferW: number, bufferH: number, rotation: number, play: boolean): void {
    this.stopUnderlayLoop()
    if (!this.plane) {
      this.plane = document.createElement('div')
      this.plane.className = 'device-preview__crop-plane'
      Object.assign(this.plane.style, {
        position: 'absolute',
        left: '50%',
        top: '50%',
        overflow: 'hidden',
        background: '#000',
        pointerEvents: 'none',
      })
      this.plane.appendChild(this.video)
      Object.assign(this.video.style, { position: 'absolute', display: 'block' })
    }
    const box = rotatedFrame({ width: bufferW, height: bufferH }, rotation)
    Object.assign(this.plane.style, {
      width: `${(box.width / bufferW) * 100}%`,
      height: `${(box.height / bufferH) * 100}%`,
      transform: `translate(-50%, -50%) rotate(${rotation}deg)`,
    })
    this.plane.dataset.frameW = String(box.width)
    this.plane.dataset.frameH = String(box.height)
    host.appendChild(this.plane)
    this.video.addEventListener('loadedmetadata', this.placeVisible)
    this.video.addEventListener('resize', this.placeVisible)
    this.placeVisible()
    if (play && !this.frozen) void this.video.play().catch(() => {})
  }

  private placeVisible = () => {
    if (!this.plane) return
    const fw = Number(this.plane.dataset.frameW)
    const fh = Number(this.plane.dataset.frameH)
    const { videoWidth: sw, videoHeight: sh } = this.video
    const r = sw && sh && fw && fh ? coverDrawRect({ width: fw, height: fh }, { width: sw, height: sh }, this.crop) : null
    Object.assign(this.video.style, {
      left: r ? `${(r.x / fw) * 100}%` : '0',
      top: r ? `${(r.y / fh) * 100}%` : '0',
      width: r ? `${(r.width / fw) * 100}%` : '100%',
      height: r ? `${(r.height / fh) * 100}%` : '100%',
    })
  }

  hideVisible(): void {
    this.video.removeEventListener('loadedmetadata', this.placeVisible)
    this.video.removeEventListener('resize', this.placeVisible)
    this.plane?.remove()
  }

  prepareNativeSyncPlayback(): void {
    this.frozen = true
    this.video.pause()
    this.externalClock = false
  }

  clearNativePlaybackFreeze(): void {
    this.frozen = false
  }

  setExternalClockSync(on: boolean): void {
    this.externalClock = on
  }

  pausePlayback(): void {
    this.video.pause()
  }

  resumePlayback(): void {
    if (!this.frozen) void this.video.play().catch(() => {})
  }

  seekToStart(): void {
    this.seekClip(0)
  }

  /** Where in the clip playback is, and the clip's length (seconds). */
  clipTime(): number {
    return this.loop ? this.loop.clipTime() : this.video.currentTime
  }

  clipDuration(): number {
    return this.loop ? this.loop.period : this.video.duration
  }

  /** Goes to a point of the clip. */
  seekClip(time: number): void {
    if (this.loop) this.loop.seekClip(time)
    else this.video.currentTime = time
  }

  dispose(): void {
    if (this.disposed) return
    this.disposed = true
    for (const stop of [...this.frameWatches]) stop()
    this.stopDispatchLoop()
    this.stopUnderlayLoop()
    this.hideVisible()
    this.video.removeEventListener('timeupdate', this.onTime)
    this.video.removeEventListener('ended', this.loopNow)
    this.video.removeEventListener('seeked', this.onSeeked)
    if (this.seekGuard) clearTimeout(this.seekGuard)
    this.plane = null
    const v = this.video
    const loop = this.loop
    this.loop = null
    if (!this.url || v.error || v.readyState < 2) {
      unloadIdle({ video: v, loop })
      return
    }
    v.pause()
    loop?.stop()
    v.remove()
    v.removeAttribute('style')
    idleVideos.put(this.url, { video: v, loop })
  }
}
