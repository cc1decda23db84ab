// The background of a device preview: which medium is loaded, the player
// that shows it, and loads that give way to newer ones.
import { IDENTITY_CROP, cropKey, type ThemeCrop } from '../logic/crop'
import type { LoadingStage } from '../logic/transcodeProgress'
import { themeMediaKind, type ThemeMediaKind } from '../logic/themeFiles'
import { drawCovered, GifBackground, VideoBackground } from './players'
import { nextTask } from '../shell/idle'
import {
  cachedThemePoster,
  isMp4Prepared,
  isStillPrepared,
  loadStillThemeImage,
  prepareGifTheme,
  prepareMp4PlaybackPath,
  preparedGif,
  preparedStill,
  loadThemeClip,
  loadThemeClipStart,
  type StillPicture,
} from './themeMedia'

export const VIDEO_FIRST_FRAME_WAIT_MS = 8000
/** A prepared clip drawn within this shows no sign: one up for a few frames only flickers. */
export const READING_SIGN_DELAY_MS = 200

export interface BackgroundHost {
  productPid(): number
  screen(): { width: number; height: number }
  underlay(): CanvasRenderingContext2D | null
  /**
   * The loading layer: up while a medium that is not prepared yet loads and,
   * for a clip, until its first frame is drawn; null takes it down.
   */
  setLoading(stage: Exclude<LoadingStage, 'converted'> | null): void
  /** Why the clip could not be prepared (the back end's text); null when a load begins. */
  setFailure(reason: string | null): void
  /**
   * Calls `converting` when the back end reports a clip being converted,
   * while a clip is being prepared; answers the end of the watch.
   */
  watchConversion?(converting: () => void): () => void
  /** The background changed: redraw the widgets and restart the loops. */
  changed(): void
  /** A clip's kept thumbnail stands for it now, until its first frame is in. */
  posterShown?(): void
  /**
   * Resolves when a clip may be read and played (its thumbnail shows
   * meanwhile): a page put up in parts plays it once they are all drawn.
   */
  playable?(): Promise<void>
}

export class PreviewBackground {
  fileName = ''
  kind: ThemeMediaKind | 'none' = 'none'
  still: StillPicture | null = null
  gif: GifBackground | null = null
  video: VideoBackground | null = null
  /** The thumbnail of the clip being loaded: drawn until the clip's first frame is in. */
  private poster: { fileName: string; picture: HTMLImageElement } | null = null
  private crop: ThemeCrop = { ...IDENTITY_CROP }
  private token = 0

  constructor(private readonly host: BackgroundHost) {}

  get cropKey(): string {
    return cropKey(this.crop)
  }

  setCrop(crop: ThemeCrop): void {
    this.crop = crop
    this.gif?.setCrop(crop)
    this.video?.setCrop(crop)
    this.draw()
  }

  /** Draws the background into the underlay at the screen size. */
  draw(): void {
    const ctx = this.host.underlay()
    if (!ctx) return
    const { width: w, height: h } = this.host.screen()
    this.drawInto(ctx, w, h)
  }

  /** Draws the current picture into any frame (a capture in the turned frame). */
  drawInto(ctx: CanvasRenderingContext2D, w: number, h: number): void {
    const poster = this.poster
    if (poster && (this.fileName !== poster.fileName || !this.video?.hasFrame)) {
      const p = poster.picture
      drawCovered(ctx, p, p.naturalWidth, p.naturalHeight, w, h, this.crop)
    } else if (this.kind === 'image' && this.still) {
      drawCovered(ctx, this.still, this.still.width, this.still.height, w, h, this.crop)
    } else if (this.kind === 'gif' && this.gif?.active) {
      this.gif.redraw(ctx, w, h)
    } else if (this.kind === 'mp4' && this.video && this.video.drawFrame(ctx, w, h, 0)) {
      // drawn
    } else {
      ctx.fillStyle = '#000'
      ctx.fillRect(0, 0, w, h)
    }
  }

  private drop(): void {
    this.gif?.dispose()
    this.gif = null
    // Let go of at once, hidden page or not: a decoder holds its pictures.
    this.video?.dispose()
    this.video = null
    this.still = null
  }

  private prepared(fileName: string, kind: ThemeMediaKind): boolean {
    if (kind === 'gif') return preparedGif(fileName) !== undefined
    if (kind === 'mp4') return isMp4Prepared(fileName, this.host.productPid(), this.host.screen())
    return isStillPrepared(fileName)
  }

  /**
   * Loads a theme's medium; answers false when a newer load took over.
   * With `paused`, a video stops on its first frame (a frozen background).
   */
  async load(fileName: string, paused = false): Promise<boolean> {
    const mine = ++this.token
    const stale = () => mine !== this.token
    const name = fileName.trim()
    if (name === '') {
      this.host.setLoading(null)
      this.drop()
      this.fileName = ''
      this.kind = 'none'
      this.draw()
      this.host.changed()
      return true
    }
    const kind = themeMediaKind(name)
    this.host.setFailure(null)
    if (this.poster?.fileName !== name) this.poster = null
    // These two show at once; a layer an older, abandoned load put up goes too.
    if (name === this.fileName && this.kind === kind && (this.still || this.gif?.active || this.video)) {
      this.draw()
      this.host.changed()
      if (this.video && !this.video.hasFrame) this.untilFirstFrame(this.video, stale, this.poster !== null)
      else this.host.setLoading(null)
      return true
    }
    if (kind === 'image' && preparedStill(name)) {
      this.host.setLoading(null)
      this.drop()
      Object.assign(this, { fileName: name, kind, still: preparedStill(name) })
      this.draw()
      this.host.changed()
      return true
    }
    // A prepared medium shows no layer, nor one an older, abandoned load put
    // up. A clip shows its thumbnail, when one is kept, until its first
    // frame is in, and without one the reading sign if it is not drawn soon;
    // it says it is being converted only once the back end says so (one
    // converted long ago is answered from the cache in a moment).
    const prepared = this.prepared(name, kind)
    this.host.setLoading(prepared || kind === 'mp4' ? null : 'preparing')
    const look = { converting: false, poster: false, sign: false }
    let sign: ReturnType<typeof setTimeout> | undefined
    let unwatch = () => {}
    if (kind === 'mp4') {
      sign = setTimeout(() => {
        if (stale() || look.converting || look.poster) return
        look.sign = true
        this.host.setLoading('reading')
      }, READING_SIGN_DELAY_MS)
      void this.showPoster(name, stale).then((shown) => {
        look.poster = shown
        if (shown && look.sign && !look.converting) this.host.setLoading(null)
      })
      if (!prepared)
        unwatch =
          this.host.watchConversion?.(() => {
            if (stale() || look.converting) return
            look.converting = true
            this.host.setLoading('converting')
          }) ?? unwatch
    }
    // The layer outlives the load: the clip's first frame is still to come.
    let waiting = false
    try {
      if (kind === 'gif') {
        const prepared = await prepareGifTheme(name)
        if (stale()) return false
        const player = new GifBackground()
        player.setCrop(this.crop)
        player.loadFromPrepared(prepared)
        this.drop()
        Object.assign(this, { fileName: name, kind, gif: player })
        const ctx = this.host.underlay()
        if (ctx) player.drawFirstFrame(ctx, this.host.screen().width, this.host.screen().height)
      } else if (kind === 'mp4') {
        await prepareMp4PlaybackPath(name, this.host.productPid(), this.host.screen())
        unwatch()
        if (stale()) return false
        // The conversion is over: the clip is read and decoded next. A frozen
        // clip is its first frame: only the start of the file is read for it.
        if (look.converting) this.host.setLoading('reading')
        if (!paused) await this.host.playable?.()
        if (stale()) return false
        const clip = await (paused ? loadThemeClipStart : loadThemeClip)(name, this.host.productPid(), this.host.screen())
        await nextTask()
        if (stale()) return false
        const player = new VideoBackground()
        player.setCrop(this.crop)
        // A clip that has no frame by then is used anyway; a frozen one
        // (the editor's) is its first frame or nothing.
        try {
          await player.load(clip, { waitMs: VIDEO_FIRST_FRAME_WAIT_MS, paused })
        } catch (e) {
          player.dispose()
          throw e
        }
        if (stale()) {
          player.dispose()
          return false
        }
        this.drop()
        Object.assign(this, { fileName: name, kind, video: player })
        this.draw()
        // Its first frame can come after the wait (a busy machine).
        waiting = !player.hasFrame
        if (waiting) this.untilFirstFrame(player, stale, look.poster && !look.converting)
        else this.poster = null
      } else {
        const still = await loadStillThemeImage(name)
        if (stale()) return false
        this.drop()
        Object.assign(this, { fileName: name, kind, still })
        this.draw()
      }
      this.host.changed()
      return true
    } catch (e) {
      console.error('主题背景加载失败', e)
      if (!stale()) {
        if (kind === 'mp4') this.host.setFailure(e instanceof Error ? e.message : String(e))
        this.poster = null
        this.drop()
        this.fileName = name
        this.kind = 'none'
        this.draw()
        this.host.changed()
      }
      return !stale()
    } finally {
      clearTimeout(sign)
      unwatch()
      if (!stale() && !waiting) this.host.setLoading(null)
    }
  }

  /** Draws the clip's kept thumbnail until its first frame is in; answers whether it did. */
  private async showPoster(name: string, stale: () => boolean): Promise<boolean> {
    const picture = await cachedThemePoster(name, this.host.productPid())
    if (!picture || stale() || (this.fileName === name && this.video?.hasFrame)) return false
    this.poster = { fileName: name, picture }
    this.draw()
    this.host.posterShown?.()
    return true
  }

  /**
   * The sign stays up until the clip's first frame is drawn, or the clip
   * turns out not to decode (its failure is told as a load's would be).
   */
  private untilFirstFrame(player: VideoBackground, stale: () => boolean, posterShown = false): void {
    // Its thumbnail says enough meanwhile.
    this.host.setLoading(posterShown ? null : 'reading')
    player.onFirstFrame((failure) => {
      // Replaced: nothing of it shows. A newer load owns the layer.
      if (this.video !== player) return
      this.poster = null
      if (failure !== null) {
        if (stale()) return
        this.host.setFailure(failure)
        this.drop()
        this.kind = 'none'
      }
      this.draw()
      this.host.changed()
      if (!stale()) this.host.setLoading(null)
    })
  }

  /** Voids pending loads and lets go of every player. */
  dispose(): void {
    this.token++
    this.poster = null
    this.gif?.dispose()
    this.video?.dispose()
    this.gif = null
    this.video = null
    this.still = null
  }
}
