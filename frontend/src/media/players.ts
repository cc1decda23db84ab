// Background players: a GIF animated by its own frame delays, and a clip
// decoded frame by frame on its own timing, looping without a gap. Both draw
// with the theme's crop.
import { coverDrawRect, IDENTITY_CROP, rotatedFrame, type ThemeCrop } from '../logic/crop'
import { clipTimeOf } from '../logic/clipTiming'
import { gifFrameAt } from '../logic/gifTiming'
import { ClipDecoder, decodeFirstFrame, type ClipTrack } from './clipDecoder'
import { GifFrameDecoder, type PreparedGif } from './gifDecoder'
import { videoDecodingReady } from './imageWorker'

export type Ctx2D = CanvasRenderingContext2D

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

/** A clip that has no frame by then is shown anyway: its frames show as they come. */
export const VIDEO_LOAD_WAIT_MS = 8000
/** A frozen clip whose first frame has not come by then stays black. */
export const FIRST_FRAME_LIMIT_MS = 60_000

/** The canvas a clip is shown on in native mode, with the point of the clip on show. */
type PlaneCanvas = HTMLCanvasElement & { clipTime?: number; clipDuration?: number }

/** What a clip background draws: a decoded frame, or the clip's first frame held as a picture. */
type ClipPicture = VideoFrame | ImageBitmap

function pictureSize(p: ClipPicture): { width: number; height: number } {
  return 'displayWidth' in p ? { width: p.displayWidth, height: p.displayHeight } : { width: p.width, height: p.height }
}

/** Black, then the picture turned by `rotation` and placed by cover and crop in the turned frame. */
function drawTurned(ctx: Ctx2D, p: ClipPicture, w: number, h: number, rotation: number, crop: ThemeCrop): void {
  const { width: sw, height: sh } = pictureSize(p)
  if (rotation === 0) {
    drawCovered(ctx, p, sw, sh, w, h, crop)
    return
  }
  const box = rotatedFrame({ width: w, height: h }, rotation)
  ctx.save()
  ctx.clearRect(0, 0, w, h)
  ctx.fillStyle = '#000'
  ctx.fillRect(0, 0, w, h)
  ctx.translate(w / 2, h / 2)
  ctx.rotate((rotation * Math.PI) / 180)
  ctx.translate(-box.width / 2, -box.height / 2)
  drawCovered(ctx, p, sw, sh, box.width, box.height, crop)
  ctx.restore()
}

/**
 * A clip as a background: decoded frame by frame (see clipDecoder) and shown
 * when each frame is due. Whoever draws it (the underlay loop, which also
 * feeds the mirror, and the visible plane of native mode) is called once per
 * new frame. A frozen clip (the editor's) is its first frame, held as a picture,
 * with no decoder behind it.
 */
export class VideoBackground {
  private track: ClipTrack | null = null
  private decoder: ClipDecoder | null = null
  private first: ImageBitmap | null = null
  private disposed = false
  private crop: ThemeCrop = { ...IDENTITY_CROP }
  private frozen = false
  private timer: ReturnType<typeof setTimeout> | null = null
  /** Called once per frame shown. */
  private readonly presented = new Set<() => void>()
  private underlay: (() => void) | null = null
  private plane: HTMLCanvasElement | null = null
  private readonly firstFrameHooks = new Set<(failure: string | null) => void>()
  /** Null once the first frame is in, why once it cannot come; undefined until then. */
  private firstSettled: string | null | undefined = undefined

  /**
   * Starts the clip playing from its start; resolves once its first frame is
   * in, or after `waitMs` anyway (it shows as soon as it comes). With
   * `paused`, only the first frame is decoded and held (no decoder stays).
   * Either way `onFirstFrame` tells when the first frame is in.
   */
  async load(track: ClipTrack, { waitMs = VIDEO_LOAD_WAIT_MS, paused = false }: { waitMs?: number; paused?: boolean } = {}): Promise<void> {
    this.track = track
    // Not the page's thread to set video decoding up.
    await videoDecodingReady()
    if (paused) {
      this.frozen = true
      const first = this.decodeFirst(track)
      let timer: ReturnType<typeof setTimeout> | undefined
      await Promise.race([first, new Promise<void>((resolve) => (timer = setTimeout(resolve, waitMs)))])
      clearTimeout(timer)
      return
    }
    this.playing()?.play()
    await this.waitForFrame(waitMs)
    const failure = this.decoder?.failure
    if (failure) throw new Error(`视频加载失败: ${failure}`)
  }

  private async decodeFirst(track: ClipTrack): Promise<void> {
    try {
      const frame = await decodeFirstFrame(track, FIRST_FRAME_LIMIT_MS)
      try {
        if (this.disposed) return
        const first = await createImageBitmap(frame)
        if (this.disposed) return first.close()
        this.first = first
      } finally {
        frame.close()
      }
      this.settleFirst(null)
    } catch (e) {
      console.error('视频首帧解码失败', e)
      this.settleFirst(e instanceof Error ? e.message : String(e))
    }
  }

  private settleFirst(failure: string | null): void {
    if (this.firstSettled !== undefined || this.disposed) return
    this.firstSettled = failure
    for (const cb of [...this.firstFrameHooks]) cb(failure)
    this.firstFrameHooks.clear()
  }

  /**
   * Called once the first frame is in (null) or cannot come (why), a late
   * one included; at once when that is known already.
   */
  onFirstFrame(cb: (failure: string | null) => void): void {
    if (this.firstSettled !== undefined) cb(this.firstSettled)
    else if (!this.disposed) this.firstFrameHooks.add(cb)
  }

  /** The decoder, made when the clip is to play (not for a frozen clip, nor after dispose). */
  private playing(): ClipDecoder | null {
    if (this.disposed || this.frozen || !this.track) return this.decoder
    this.decoder ??= new ClipDecoder(this.track, () => this.wake())
    return this.decoder
  }

  /** Resolves once a frame can be drawn, or after `ms` anyway. */
  waitForFrame(ms: number): Promise<void> {
    if (this.hasFrame || this.decoder?.failure) return Promise.resolve()
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(t)
        this.presented.delete(check)
        resolve()
      }
      const check = () => {
        if (this.hasFrame || this.decoder?.failure) done()
      }
      const t = setTimeout(done, ms)
      this.presented.add(check)
      this.wake()
    })
  }

  get hasFrame(): boolean {
    return this.first !== null || (this.decoder?.hasFrame ?? false)
  }

  get size(): { width: number; height: number } {
    if (this.first) return { width: this.first.width, height: this.first.height }
    return { width: this.track?.width ?? 0, height: this.track?.height ?? 0 }
  }

  /** The picture to draw now, if any. */
  private picture(): ClipPicture | null {
    if (this.first) return this.first
    return this.decoder?.frame().frame ?? null
  }

  // ---- the frame clock: one timer, to when the next frame is due ----

  private wake = (): void => {
    if (this.disposed || this.timer !== null) return
    this.timer = setTimeout(this.tick, 0)
  }

  private tick = (): void => {
    this.timer = null
    const d = this.decoder
    if (!d || this.disposed) return
    if (d.failure) this.settleFirst(d.failure)
    if (this.presented.size === 0) return
    const { frame, changed } = d.frame()
    if (changed) for (const cb of [...this.presented]) cb()
    // Once whoever draws it has drawn it.
    if (frame) this.settleFirst(null)
    const ms = d.msUntilNextFrame()
    // With no frame waiting, the decoder's next frame wakes the clock.
    if (Number.isFinite(ms) && this.timer === null) this.timer = setTimeout(this.tick, ms)
  }

  private stopClock(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
  }

  setCrop(crop: ThemeCrop): void {
    this.crop = crop
    this.paintPlane()
  }

  /** Draws the current frame, turned by `rotation` in the turned frame; false when there is none yet. */
  drawFrame(ctx: Ctx2D, w: number, h: number, rotation = 0): boolean {
    const d = this.decoder
    if (d && !d.running && !this.frozen) this.resumePlayback()
    const p = this.picture()
    if (!p) return false
    drawTurned(ctx, p, w, h, rotation, this.crop)
    return true
  }

  /** Paints each frame shown into the underlay, then runs the hook. */
  startUnderlayLoop(ctx: Ctx2D, w: number, h: number, rotation: () => number, after?: () => void): void {
    this.stopUnderlayLoop()
    const paint = () => {
      if (this.drawFrame(ctx, w, h, rotation())) after?.()
    }
    paint()
    this.underlay = paint
    this.presented.add(paint)
    this.wake()
  }

  stopUnderlayLoop(): void {
    if (this.underlay) this.presented.delete(this.underlay)
    this.underlay = null
  }

  // ---- the clip on its own plane (native playback mode) ----

  /**
   * Shows the clip on a canvas of its own in `host`, in the turned frame of
   * a buffer of `bufferW` x `bufferH`, painted as its frames come.
   */
  showVisible(host: HTMLElement, bufferW: number, bufferH: number, rotation: number, play: boolean): void {
    this.stopUnderlayLoop()
    const box = rotatedFrame({ width: bufferW, height: bufferH }, rotation)
    if (!this.plane) {
      this.plane = document.createElement('canvas')
      this.plane.className = 'device-preview__crop-plane'
      Object.assign(this.plane.style, {
        position: 'absolute',
        left: '50%',
        top: '50%',
        display: 'block',
        background: '#000',
        pointerEvents: 'none',
      })
    }
    this.plane.width = box.width
    this.plane.height = box.height
    Object.assign(this.plane.style, {
      width: `${(box.width / bufferW) * 100}%`,
      height: `${(box.height / bufferH) * 100}%`,
      transform: `translate(-50%, -50%) rotate(${rotation}deg)`,
    })
    host.appendChild(this.plane)
    this.presented.add(this.paintPlane)
    this.paintPlane()
    if (play) this.resumePlayback()
    this.wake()
  }

  private paintPlane = (): void => {
    const c = this.plane
    if (!c || !c.isConnected) return
    const ctx = c.getContext('2d')
    const p = this.picture()
    if (!ctx) return
    if (p) {
      drawTurned(ctx, p, c.width, c.height, 0, this.crop)
      // Which point of the clip is on show, read by the checks that the
      // preview follows the screen; plain properties, as an attribute
      // changed every frame would have the page restyled every frame.
      const shown = c as PlaneCanvas
      if ('timestamp' in p) shown.clipTime = clipTimeOf(p.timestamp / 1e6, this.clipDuration())
      shown.clipDuration = this.clipDuration()
    } else {
      ctx.fillStyle = '#000'
      ctx.fillRect(0, 0, c.width, c.height)
    }
  }

  hideVisible(): void {
    this.presented.delete(this.paintPlane)
    this.plane?.remove()
  }

  // ---- steering ----

  /** Stopped where it is until the freeze is cleared (the screen is about to say where it is). */
  prepareNativeSyncPlayback(): void {
    this.frozen = true
    this.decoder?.pause()
    this.decoder?.setRate(1)
  }

  clearNativePlaybackFreeze(): void {
    // A clip loaded frozen has no decoder: it stays the picture it is.
    if (this.first) return
    this.frozen = false
  }

  pausePlayback(): void {
    this.decoder?.pause()
  }

  resumePlayback(): void {
    if (this.frozen) return
    this.playing()?.play()
    this.wake()
  }

  seekToStart(): void {
    this.seekClip(0)
  }

  /** Where in the clip playback is, and the clip's length (seconds). */
  clipTime(): number {
    return this.decoder?.clipTime() ?? 0
  }

  clipDuration(): number {
    return this.track?.duration ?? NaN
  }

  seekClip(time: number): void {
    this.decoder?.seek(time)
    this.wake()
  }

  setRate(rate: number): void {
    this.decoder?.setRate(rate)
    this.wake()
  }

  /** Until the frame of the point last gone to has come. */
  get seeking(): boolean {
    return this.decoder?.seeking ?? false
  }

  dispose(): void {
    if (this.disposed) return
    this.disposed = true
    this.stopClock()
    this.presented.clear()
    this.firstFrameHooks.clear()
    this.stopUnderlayLoop()
    this.hideVisible()
    this.plane = null
    this.decoder?.close()
    this.decoder = null
    this.first?.close()
    this.first = null
    this.track = null
  }
}
