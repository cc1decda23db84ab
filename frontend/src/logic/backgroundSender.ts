// Keeps one screen on its stored active theme while no page drives it: still
// pictures and GIF frames drawn here and posted to the viewport session, MP4
// clips played by the back end with the widget patches laid over them. Every
// effect (commands, drawing, timers) comes in through `SenderEnv`, so the
// races between its awaits and a page claiming the screen can be tested.
import {
  decideApplyTheme,
  decideHold,
  decideSleepResume,
  failureKey,
  planWidgetRefresh,
  pumpDelay,
  stepOutcome,
  stillFrameKey,
} from './backgroundDecisions'
import { cropKey, IDENTITY_CROP, type ThemeCrop } from './crop'
import type { ThemeMediaKind } from './themeFiles'
import { createNativeWidgetRefresh, visibleWidgets, widgetDispatchSignature, type NativeWidgetRefresh, type RefreshTimers, type TftWidget } from './widgets'

export interface StoredTheme {
  fileName: string
  rotation: number
  crop: ThemeCrop
  widgets: TftWidget[]
}

export interface FrameRenderRequest {
  kind: ThemeMediaKind
  rotation: number
  crop: ThemeCrop
  widgets: TftWidget[]
}

/** Draws the theme into the screen's frame and encodes it. */
export interface FramePainter {
  /** Loads the still picture or GIF (its first frame becomes current). */
  warmUp(fileName: string, kind: 'image' | 'gif'): Promise<void>
  gifFrameDue(): boolean
  gifMsUntilNext(): number
  /** The background (the picture, or the GIF's current frame) with the widgets, encoded; null skips a frame. */
  render(req: FrameRenderRequest): Promise<Uint8Array | null>
  dispose(): void
}

export interface SenderEnv {
  key: string
  isClaimed(): boolean
  storedTheme(): StoredTheme
  kindOf(fileName: string): ThemeMediaKind
  viewport: {
    holdCount(): number
    acquire(): Promise<void>
    release(): void
    post(bytes: Uint8Array): void
  }
  native: {
    start(fileName: string, rotation: number): Promise<void>
    switch(fileName: string, rotation: number): Promise<void>
    setCrop(): Promise<void>
    stop(): Promise<void>
    pushWidgets(force: boolean, rotation: number): Promise<void>
    widgetsChanged(): boolean
  }
  painter: FramePainter
  /** Changes whenever what the widgets show changes (values, time text, looks). */
  widgetSignature(widgets: TftWidget[]): string
  timers: RefreshTimers
  warn(text: string): void
  /** Still pictures are drawn and encoded only when what they show changed (default on). */
  encodeOnChange?: boolean
}

/** Thrown inside a step that lost the screen while it awaited; never reported. */
class Abandoned extends Error {}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e))

export class TftBackgroundSender {
  readonly serial: string
  activeFileName = ''
  rotate = 0
  themeCrop: ThemeCrop = { ...IDENTITY_CROP }
  stopped = true
  nativeMp4Active = false
  viewportHeld = false
  viewportAdopted = false
  busy = false
  lastWarmupFailureKey = ''
  lastWarmupFailureAt = 0

  private theme: StoredTheme = { fileName: '', rotation: 0, crop: { ...IDENTITY_CROP }, widgets: [] }
  /** Counts starts and stops: a step compares it with the one it began in. */
  private run = 0
  /** Counts changes of what is shown (file, rotation, crop). */
  private content = 0
  private pumpTimer: unknown = null
  private widgetTimer: unknown = null
  private chain: Promise<void> = Promise.resolve()
  private frameInFlight: Promise<unknown> | null = null
  private lastFrameKey: string | null = null
  private lastFrameBytes: Uint8Array | null = null
  private lastWidgetSignature = ''
  private readonly refresh: NativeWidgetRefresh

  constructor(private readonly env: SenderEnv) {
    this.serial = env.key
    this.refresh = createNativeWidgetRefresh({
      isActive: () => !this.stopped && this.nativeMp4Active && !env.isClaimed(),
      needsSensorRefresh: () => visibleWidgets(this.theme.widgets).length > 0,
      shouldPush: () => env.native.widgetsChanged(),
      pushOverlay: (force) => env.native.pushWidgets(force, this.rotate),
      timers: env.timers,
    })
  }

  get kind(): ThemeMediaKind {
    return this.env.kindOf(this.activeFileName)
  }

  /** Resolves once every queued step has ended. */
  settled(): Promise<void> {
    return this.chain
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    const next = this.chain.then(step).catch((e) => {
      if (!(e instanceof Abandoned)) this.env.warn(`[TFT] 后台发送异常 serial=${this.serial}: ${errorText(e)}`)
    })
    this.chain = next
    return next
  }

  /** After an await: go on, or give up (a claim leaves what was taken to the page). */
  private check(run: number): void {
    const o = stepOutcome({ claimed: this.env.isClaimed(), stopped: this.stopped, sameRun: run === this.run })
    if (o !== 'go') throw new Abandoned()
  }

  private lostTo(run: number): 'handoff' | 'abandon' | 'go' {
    return stepOutcome({ claimed: this.env.isClaimed(), stopped: this.stopped, sameRun: run === this.run })
  }

  applyTheme(fileName?: string): Promise<void> {
    return this.enqueue(() => this.applyNow(fileName))
  }

  private async applyNow(fileName?: string): Promise<void> {
    if (this.env.isClaimed()) return
    const theme = this.env.storedTheme()
    const widgetsChanged = widgetDispatchSignature(theme.widgets) !== widgetDispatchSignature(this.theme.widgets)
    this.theme = theme
    const name = (fileName ?? theme.fileName).trim()
    const crop = theme.crop
    const action = decideApplyTheme(
      {
        claimed: false,
        stopped: this.stopped,
        fileName: this.activeFileName,
        rotation: this.rotate,
        cropKey: cropKey(this.themeCrop),
        lastFailureKey: this.lastWarmupFailureKey,
        lastFailureAt: this.lastWarmupFailureAt,
      },
      { fileName: name, rotation: theme.rotation, cropKey: cropKey(crop), now: this.env.timers.now() },
    )
    const run = this.run
    switch (action) {
      case 'claimed':
      case 'empty':
      case 'backoff':
        return
      case 'unchanged':
        // A GIF repaints changed widgets with its next frame; over a clip they
        // are sent here, and a still picture is drawn here and paced anew
        // (widgets that came or went start or end its ticks).
        if (this.nativeMp4Active && widgetsChanged) {
          this.planWidgetRefresh()
          this.refresh.flush()
        }
        if (!this.nativeMp4Active && widgetsChanged && this.kind === 'image') {
          await this.pushCurrentFrame()
          this.schedulePump()
        }
        return
      case 'crop':
        this.themeCrop = crop
        this.forgetFrame()
        try {
          if (this.nativeMp4Active) await this.env.native.setCrop()
          else await this.pushCurrentFrame({ force: true })
          this.check(run)
          this.planWidgetRefresh()
        } catch (e) {
          if (e instanceof Abandoned) return
          this.env.warn(`[TFT] 裁切更新失败 serial=${this.serial}: ${errorText(e)}`)
        }
        return
      case 'start':
        return this.firstStart(name, theme.rotation, crop)
      case 'switch':
        return this.switchTo(name, theme.rotation, crop)
      case 'rotate':
        return this.rotateTo(theme.rotation, crop)
    }
  }

  /** Video dispatch, widget timers and the pump; native playback ends only for a non-clip theme. */
  private stopAnimated(nextKind: ThemeMediaKind): void {
    if (this.nativeMp4Active && nextKind !== 'mp4') this.stopNative()
    this.cancelTimers()
    this.refresh.stop()
  }

  private cancelTimers(): void {
    if (this.pumpTimer !== null) this.env.timers.clearTimeout(this.pumpTimer)
    if (this.widgetTimer !== null) this.env.timers.clearTimeout(this.widgetTimer)
    this.pumpTimer = null
    this.widgetTimer = null
  }

  private async firstStart(name: string, rotation: number, crop: ThemeCrop): Promise<void> {
    const kind = this.env.kindOf(name)
    this.stopAnimated(kind)
    const run = ++this.run
    this.stopped = false
    this.activeFileName = name
    this.rotate = rotation
    this.themeCrop = crop
    this.forgetFrame()
    try {
      await this.holdViewport(run)
      await this.showMedium(run, name, kind)
    } catch (e) {
      if (e instanceof Abandoned || this.lostTo(run) !== 'go') return
      this.env.warn(`[TFT] 素材下发启动失败 serial=${this.serial}: ${errorText(e)}`)
      this.rememberFailure(name, rotation, crop)
      this.teardown(true)
    }
  }

  private async switchTo(name: string, rotation: number, crop: ThemeCrop): Promise<void> {
    const kind = this.env.kindOf(name)
    this.stopAnimated(kind)
    const run = this.run
    const before = { file: this.activeFileName, rotation: this.rotate, crop: this.themeCrop }
    this.activeFileName = name
    this.rotate = rotation
    this.themeCrop = crop
    this.forgetFrame()
    try {
      await this.showMedium(run, name, kind)
    } catch (e) {
      if (e instanceof Abandoned || this.lostTo(run) !== 'go') return
      this.env.warn(`[TFT] 素材切换失败 serial=${this.serial}: ${errorText(e)}`)
      this.rememberFailure(name, rotation, crop)
      // The old content goes on: a still picture or GIF is still loaded, and
      // its pump resumes; the next reconcile tries the new file again.
      if (this.env.kindOf(before.file) !== 'mp4' && !this.nativeMp4Active) {
        this.activeFileName = before.file
        this.rotate = before.rotation
        this.themeCrop = before.crop
        this.schedulePump()
        this.planWidgetRefresh()
      }
    }
  }

  /** A clip through native playback (switched when one plays), else the picture or GIF drawn here. */
  private async showMedium(run: number, name: string, kind: ThemeMediaKind): Promise<void> {
    if (kind === 'mp4') {
      if (this.nativeMp4Active) await this.switchNative(run)
      else await this.startNative(run)
    } else {
      await this.warmUp(run, name, kind)
      await this.pushCurrentFrame({ force: true })
      this.check(run)
      this.schedulePump()
    }
    this.planWidgetRefresh()
    this.lastWarmupFailureKey = ''
  }

  private rememberFailure(name: string, rotation: number, crop: ThemeCrop): void {
    this.lastWarmupFailureKey = failureKey(name, rotation, cropKey(crop))
    this.lastWarmupFailureAt = this.env.timers.now()
  }

  private async rotateTo(rotation: number, crop: ThemeCrop): Promise<void> {
    const run = this.run
    this.rotate = rotation
    this.themeCrop = crop
    this.forgetFrame()
    if (this.nativeMp4Active) {
      try {
        await this.switchNative(run)
        this.planWidgetRefresh()
      } catch (e) {
        if (e instanceof Abandoned) return
        this.env.warn(`[TFT] MP4 方向切换失败 serial=${this.serial}: ${errorText(e)}`)
      }
      return
    }
    try {
      await this.pushCurrentFrame({ force: true })
      this.check(run)
      this.planWidgetRefresh()
    } catch (e) {
      if (e instanceof Abandoned) return
      this.env.warn(`[TFT] 素材切换失败 serial=${this.serial}: ${errorText(e)}`)
    }
  }

  private async warmUp(run: number, name: string, kind: ThemeMediaKind): Promise<void> {
    await this.env.painter.warmUp(name, kind === 'gif' ? 'gif' : 'image')
    this.check(run)
  }

  /** Adopts a session others hold, else takes a hold of its own. */
  private async holdViewport(run: number): Promise<void> {
    const action = decideHold(this.viewportHeld, this.env.viewport.holdCount())
    if (action === 'keep') return
    if (action === 'adopt') {
      this.viewportHeld = true
      this.viewportAdopted = true
      return
    }
    await this.env.viewport.acquire()
    const lost = this.lostTo(run)
    // Taken for a page that claimed meanwhile: it adopts the hold. Taken for
    // a sender stopped meanwhile: nobody would let go of it.
    if (lost === 'abandon') this.env.viewport.release()
    if (lost !== 'go') throw new Abandoned()
    this.viewportHeld = true
    this.viewportAdopted = false
  }

  private async startNative(run: number): Promise<void> {
    await this.holdViewport(run)
    await this.env.native.start(this.activeFileName, this.rotate)
    const lost = this.lostTo(run)
    // A claiming page takes the playback over; a stopped sender ends it.
    if (lost === 'abandon') void this.env.native.stop().catch(() => undefined)
    if (lost !== 'go') throw new Abandoned()
    this.nativeMp4Active = true
    await this.env.native.pushWidgets(true, this.rotate)
    this.check(run)
    this.refresh.start()
  }

  private async switchNative(run: number): Promise<void> {
    try {
      await this.env.native.switch(this.activeFileName, this.rotate)
    } catch {
      this.check(run)
      this.nativeMp4Active = false
      await this.startNative(run)
      return
    }
    this.check(run)
    this.nativeMp4Active = true
    await this.env.native.pushWidgets(true, this.rotate)
    this.check(run)
    this.refresh.start()
  }

  private stopNative(): void {
    this.nativeMp4Active = false
    if (!this.env.isClaimed()) void this.env.native.stop().catch(() => undefined)
  }

  /** What is shown changes: frames drawn for the old content are dropped, not posted. */
  private forgetFrame(): void {
    this.content++
    this.lastFrameKey = null
    this.lastFrameBytes = null
  }

  private frameKey(widgets: TftWidget[]): string {
    return stillFrameKey({
      fileName: this.activeFileName,
      rotation: this.rotate,
      cropKey: cropKey(this.themeCrop),
      widgets: widgets.length ? this.env.widgetSignature(widgets) : '',
    })
  }

  /**
   * Draws the theme with fresh widgets and posts it. A still picture whose
   * key did not change is not drawn again: the back end repeats its last
   * frame, and `repost` sends the bytes already made to a session that lost
   * them (after wake).
   */
  async pushCurrentFrame(o: { force?: boolean; repost?: boolean } = {}): Promise<void> {
    while (this.frameInFlight) await this.frameInFlight.catch(() => undefined)
    if (this.stopped) return
    const run = this.run
    const content = this.content
    const kind = this.kind
    const widgets = visibleWidgets(this.theme.widgets)
    const onChange = this.env.encodeOnChange !== false && kind === 'image'
    const key = onChange ? this.frameKey(widgets) : null
    if (key !== null && key === this.lastFrameKey && this.lastFrameBytes) {
      if (o.repost) this.env.viewport.post(this.lastFrameBytes)
      if (!o.force || o.repost) return
    }
    const job = this.exportBackgroundJpeg(kind, widgets)
    this.frameInFlight = job
    this.busy = true
    let bytes: Uint8Array | null
    try {
      bytes = await job
    } finally {
      this.frameInFlight = null
      this.busy = false
    }
    if (!bytes || this.stopped || run !== this.run || content !== this.content || this.env.isClaimed()) return
    this.env.viewport.post(bytes)
    this.lastFrameKey = key
    this.lastFrameBytes = bytes
    this.lastWidgetSignature = widgets.length ? this.env.widgetSignature(widgets) : ''
  }

  exportBackgroundJpeg(kind: ThemeMediaKind, widgets: TftWidget[]): Promise<Uint8Array | null> {
    return this.env.painter.render({ kind, rotation: this.rotate, crop: this.themeCrop, widgets })
  }

  schedulePump(): void {
    if (this.pumpTimer !== null) this.env.timers.clearTimeout(this.pumpTimer)
    this.pumpTimer = null
    const kind = this.kind
    const ms = pumpDelay(
      kind,
      {
        stopped: this.stopped,
        nativeActive: this.nativeMp4Active,
        gifMsUntilNext: kind === 'gif' ? this.env.painter.gifMsUntilNext() : 0,
      },
      {
        encodeOnChange: this.env.encodeOnChange !== false,
        widgets: visibleWidgets(this.theme.widgets).length,
        now: this.env.timers.now(),
      },
    )
    if (ms === null) return
    this.pumpTimer = this.env.timers.setTimeout(() => {
      this.pumpTimer = null
      void this.pump(kind)
    }, ms)
  }

  private async pump(kind: ThemeMediaKind): Promise<void> {
    if (this.stopped) return
    if (!this.busy && this.kind === kind) {
      try {
        if (kind === 'gif') {
          if (this.env.painter.gifFrameDue()) await this.pushCurrentFrame({ force: true })
        } else {
          await this.pushCurrentFrame()
        }
      } catch {
        // one frame skipped; the next pump tries again
      }
    }
    if (!this.stopped && this.pumpTimer === null) this.schedulePump()
  }

  planWidgetRefresh(): void {
    if (this.widgetTimer !== null) this.env.timers.clearTimeout(this.widgetTimer)
    this.widgetTimer = null
    const widgets = visibleWidgets(this.theme.widgets)
    const plan = planWidgetRefresh({
      stopped: this.stopped,
      nativeActive: this.nativeMp4Active,
      kind: this.kind,
      visibleCount: widgets.length,
      hasTimeWidget: widgets.some((w) => w.dataSource === 'time'),
    })
    if (plan.kind === 'native') this.refresh.start()
    if (plan.kind !== 'timer') return
    this.widgetTimer = this.env.timers.setTimeout(() => {
      this.widgetTimer = null
      void this.widgetTick()
    }, plan.ms)
  }

  // A GIF repaints its widgets with each new frame; one whose frames change
  // seldom (or never) would show a stale time, so its widgets get a frame of
  // their own when what they show changed.
  private async widgetTick(): Promise<void> {
    if (this.stopped) return
    const widgets = visibleWidgets(this.theme.widgets)
    if (!this.busy && this.kind === 'gif' && widgets.length && this.env.widgetSignature(widgets) !== this.lastWidgetSignature) {
      try {
        await this.pushCurrentFrame({ force: true })
      } catch {
        // the next tick tries again
      }
    }
    if (!this.stopped && this.widgetTimer === null) this.planWidgetRefresh()
  }

  /** After each hardware reading: a still picture's widgets, or the patches over a natively played clip, at once. */
  onReadings(): void {
    if (this.stopped || this.env.isClaimed()) return
    if (this.nativeMp4Active) return this.flushNativeWidgets()
    if (this.kind !== 'image' || this.busy || visibleWidgets(this.theme.widgets).length === 0) return
    void this.pushCurrentFrame().catch(() => undefined)
  }

  /** The patches over a natively played clip, at once. */
  flushNativeWidgets(): void {
    if (this.stopped || !this.nativeMp4Active || this.env.isClaimed()) return
    // Without widgets the overlay was emptied at the start, and patches that
    // show what was last sent would only be built and sent again.
    if (visibleWidgets(this.theme.widgets).length === 0 || !this.env.native.widgetsChanged()) return
    this.refresh.flush()
  }

  teardown(release: boolean): void {
    this.stopped = true
    this.run++
    this.cancelTimers()
    this.refresh.stop()
    if (this.nativeMp4Active) this.stopNative()
    this.env.painter.dispose()
    this.activeFileName = ''
    this.forgetFrame()
    if (release && this.viewportHeld) {
      if (!this.viewportAdopted) this.env.viewport.release()
      this.viewportHeld = false
      this.viewportAdopted = false
    }
  }

  stop(): void {
    this.teardown(true)
  }

  /** The page takes over: session and playback stay as they are for it to adopt. */
  stopForForegroundHandoff(): void {
    this.stopped = true
    this.run++
    this.cancelTimers()
    this.refresh.stop()
    this.env.painter.dispose()
    this.nativeMp4Active = false
    this.activeFileName = ''
    this.forgetFrame()
    this.viewportHeld = false
    this.viewportAdopted = false
  }

  /** After wake: the sessions were started again empty, so the picture (or the clip) is sent again. */
  resumeAfterSystemSleep(): Promise<void> {
    return this.enqueue(async () => {
      const plan = decideSleepResume({ stopped: this.stopped, kind: this.kind, viewportHeld: this.viewportHeld })
      if (plan === 'none') return
      const run = this.run
      try {
        if (plan === 'restart-native') {
          // The session was reissued with our hold in it: playback starts again on it.
          this.nativeMp4Active = false
          try {
            await this.startNative(run)
          } catch (e) {
            if (e instanceof Abandoned) throw e
            // Stopped, so the reconcile starts the clip again (after the back-off).
            this.rememberFailure(this.activeFileName, this.rotate, this.themeCrop)
            this.teardown(true)
            throw e
          }
          this.planWidgetRefresh()
          return
        }
        if (plan === 'apply') await this.holdViewport(run)
        await this.pushCurrentFrame({ force: true, repost: true })
      } catch (e) {
        if (e instanceof Abandoned) return
        this.env.warn(`[TFT] 睡眠唤醒补帧失败 serial=${this.serial}: ${errorText(e)}`)
      }
    })
  }
}
