// The open screen page's control of its screen, free of the framework: what
// a synchronisation does in which state, one synchronisation at a time, the
// native clip's start, switch and stop, the widget overlay and its retries,
// and what hiding, showing and leaving the page do.
import { createSerialRunner } from './serialRunner'
import { createNativeWidgetRefresh, type NativeWidgetRefresh, type RefreshTimers } from './widgets'

export const OVERLAY_RETRY_WAITS_MS = [150, 400, 900] as const
/** When someone else fed the screen before, the overlay is pushed once more this much later. */
export const OVERLAY_REPUSH_MS = 200

export const SYNC_FAILED = '[TFT] 控制页下发同步失败 serial='
export const NATIVE_START_FAILED = '[TFT] 控制页 native MP4 启动失败 serial='
export const OVERLAY_FAILED = '[TFT] 控制页控件 overlay 同步失败 serial='

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e))

/** A newer choice of the user took over while this one waited. */
export class Superseded extends Error {
  constructor() {
    super('superseded')
  }
}

/**
 * The promise's outcome, unless the signal aborts first: then it fails with
 * Superseded (the work itself goes on, for whoever asks for it later).
 */
export function unlessSuperseded<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) {
    // Nobody waits for it here: its failure is for whoever asks for it later.
    work.catch(() => {})
    return Promise.reject(new Superseded())
  }
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(new Superseded())
    signal.addEventListener('abort', abort, { once: true })
    work.then(
      (v) => {
        signal.removeEventListener('abort', abort)
        if (signal.aborted) reject(new Superseded())
        else resolve(v)
      },
      (e) => {
        signal.removeEventListener('abort', abort)
        reject(signal.aborted ? new Superseded() : e)
      },
    )
  })
}

/**
 * Tries `attempt` up to once more per wait, waiting that long after each
 * failure while `wanted` holds; answers the last error, or null on success.
 */
export async function retryWithWaits(
  attempt: () => Promise<void>,
  sleep: (ms: number) => Promise<void>,
  wanted: () => boolean,
  waits: readonly number[] = OVERLAY_RETRY_WAITS_MS,
): Promise<{ error: unknown } | null> {
  for (let i = 0; ; i++) {
    try {
      await attempt()
      return null
    } catch (e) {
      if (i >= waits.length) return { error: e }
      await sleep(waits[i])
      if (!wanted()) return null
    }
  }
}

export type PanelSyncPlan = 'suspended' | 'disconnected' | 'native' | 'frames'

export function planPanelSync(s: { suspended: boolean; connected: boolean; mp4: boolean }): PanelSyncPlan {
  if (s.suspended) return 'suspended'
  if (!s.connected) return 'disconnected'
  return s.mp4 ? 'native' : 'frames'
}

/** The preview's side of the page's control. */
export interface PanelPreview {
  pausePreview(keepAnimating?: boolean): void
  resumePreview(): void
  enableNativeMp4Preview(deviceKey: string): void
  disableNativeMp4Preview(redraw?: boolean): void
  attachNativeMp4VideoSync(): void
  resyncNativeMp4PreviewPlayback(): void
}

export interface PanelControlDeps {
  key(): string
  productPid(): number
  /** The active theme's file name. */
  fileName(): string
  isMp4(fileName: string): boolean
  rotation(): number
  /** The stored crop of the active theme, as a key. */
  cropKey(): string
  connected(): boolean
  suspended(): boolean
  hidden(): boolean
  /** The shell hid the window (its suspend hook ran). */
  shellSuspended(): boolean
  /** The active theme has visible widgets. */
  hasVisibleWidgets(): boolean
  /** The value signature of the active theme's visible non-time widgets. */
  readingsSignature(): string
  preview(): PanelPreview | null
  viewport: { start(): Promise<void>; stop(): void; sending(): boolean; holdCount(key: string): number }
  mirror: { start(): void; stop(): void; startDelayed(): void; cancelDelayed(): void; restart(): void; running(): boolean }
  native: {
    screenSize(productPid: number): { width: number; height: number }
    /** Has the clip made playable at that size (it may need converting first); start and switch then find it ready. */
    prepare(fileName: string, productPid: number, size: { width: number; height: number }): Promise<void>
    start(key: string, productPid: number, fileName: string, rotation: number, width: number, height: number): Promise<void>
    switch(key: string, fileName: string, productPid: number, rotation: number): Promise<void>
    stop(key: string): Promise<void>
    push(key: string, productPid: number, width: number, height: number, rotation: number, opts: { force: boolean }): Promise<void>
    patchesChanged(key: string, productPid: number): boolean
  }
  claim(key: string): Promise<void>
  release(key: string): void
  /** Resolves once the page has updated and its preview is up. */
  tick(): Promise<void>
  sleep(ms: number): Promise<void>
  later(fn: () => void, ms: number): void
  warn(message: string): void
  timers?: RefreshTimers
}

export function createPanelControl(d: PanelControlDeps) {
  let alive = true
  let native = false
  let claimed = false
  let claiming: Promise<void> = Promise.resolve()
  let remembered = ''
  let heldBefore = false
  // What the screen plays: a synchronisation that changes none of it sends no switch.
  let playing = ''

  const screen = () => d.native.screenSize(d.productPid())
  const playingKey = (fileName: string) => `${fileName}|${d.rotation()}|${d.cropKey()}`
  const activeMp4 = () => d.isMp4(d.fileName().trim())

  const refresh: NativeWidgetRefresh = createNativeWidgetRefresh({
    isActive: () => alive && native && !d.suspended(),
    needsSensorRefresh: () => d.hasVisibleWidgets(),
    shouldPush: () => d.native.patchesChanged(d.key(), d.productPid()),
    pushOverlay: (force) => {
      const { width, height } = screen()
      return d.native.push(d.key(), d.productPid(), width, height, d.rotation(), { force })
    },
    timers: d.timers,
  })

  async function pushOverlay(): Promise<void> {
    if (!native) return
    const failed = await retryWithWaits(
      async () => {
        const { width, height } = screen()
        await d.native.push(d.key(), d.productPid(), width, height, d.rotation(), { force: true })
        refresh.start()
        remembered = d.readingsSignature()
      },
      d.sleep,
      () => alive && native,
    )
    if (failed) d.warn(`${OVERLAY_FAILED}${d.key()}: ${errorText(failed.error)}`)
  }

  async function stopNative(redraw = true): Promise<void> {
    refresh.stop()
    d.preview()?.disableNativeMp4Preview(redraw)
    if (!native) return
    native = false
    await d.native.stop(d.key())
  }

  async function startNative(fileName: string, signal: AbortSignal): Promise<void> {
    const key = d.key()
    const again = heldBefore
    try {
      const { width, height } = screen()
      // A clip that needs converting may take long: a newer choice does not wait for it.
      await unlessSuperseded(d.native.prepare(fileName, d.productPid(), { width, height }), signal)
      d.preview()?.enableNativeMp4Preview(key)
      const next = playingKey(fileName)
      await d.native.start(key, d.productPid(), fileName, d.rotation(), width, height)
      native = true
      playing = next
      d.preview()?.attachNativeMp4VideoSync()
      await pushOverlay()
      if (again) d.later(() => void (native && alive && pushOverlay()), OVERLAY_REPUSH_MS)
    } catch (e) {
      if (e instanceof Superseded) return
      native = false
      d.warn(`${NATIVE_START_FAILED}${key}: ${errorText(e)}`)
      d.preview()?.disableNativeMp4Preview()
      d.mirror.start()
    }
  }

  async function nativeUpdate(signal: AbortSignal): Promise<void> {
    const fileName = d.fileName().trim()
    if (fileName === '' || !d.isMp4(fileName)) return stopNative()
    d.mirror.stop()
    if (!native) return startNative(fileName, signal)
    try {
      const next = playingKey(fileName)
      if (next !== playing) {
        // The screen goes on with its clip (and its widgets) until the new one is ready.
        await unlessSuperseded(d.native.prepare(fileName, d.productPid(), screen()), signal)
        await pushOverlay()
        await d.native.switch(d.key(), fileName, d.productPid(), d.rotation())
        playing = next
      }
      d.preview()?.resyncNativeMp4PreviewPlayback()
    } catch (e) {
      if (e instanceof Superseded) return
      // The clip plays in the page instead and its frames are mirrored. The
      // back end drops posted frames while its own playback is on, so that
      // goes first.
      native = false
      d.preview()?.disableNativeMp4Preview()
      await d.native.stop(d.key()).catch(() => {})
      d.mirror.start()
    }
  }

  // The user's latest choice: a new synchronisation voids what the running one waits for.
  let choice = new AbortController()

  async function syncOnce(): Promise<void> {
    const signal = choice.signal
    await claiming
    await d.tick()
    if (!alive) return
    const plan = planPanelSync({ suspended: d.suspended(), connected: d.connected(), mp4: activeMp4() })
    if (plan === 'suspended') {
      d.mirror.stop()
      d.preview()?.resumePreview()
      return
    }
    if (plan === 'disconnected') {
      d.preview()?.pausePreview(false)
      d.mirror.stop()
      d.viewport.stop()
      return
    }
    if (!d.viewport.sending()) {
      heldBefore = d.viewport.holdCount(d.key()) > 0
      await d.viewport.start()
      // Without the session nothing reaches the screen; the next synchronisation tries again.
      if (!d.viewport.sending()) return
    }
    d.preview()?.resumePreview()
    if (plan === 'native') return nativeUpdate(signal)
    // Coming from a clip, the page's picture goes at once: the back end keeps
    // the latest posted frame while its clip plays and shows it when the clip
    // stops, so the posting and the stop run side by side.
    if (native) d.mirror.start()
    else d.mirror.startDelayed()
    await stopNative()
  }

  const runner = createSerialRunner(syncOnce, { onError: (e) => d.warn(`${SYNC_FAILED}${d.key()}: ${errorText(e)}`) })
  function sync(): Promise<void> {
    choice.abort()
    choice = new AbortController()
    return runner()
  }

  function takeBack(): void {
    if (claimed) return
    claimed = true
    claiming = d.claim(d.key()).catch(() => {})
  }

  function handOver(): void {
    // The back end keeps playing a clip by itself; anything else needs the background sender.
    if (activeMp4() || !claimed) return
    claimed = false
    d.release(d.key())
  }

  function pause(): void {
    if (!alive || d.suspended()) return
    d.mirror.stop()
    d.mirror.cancelDelayed()
    // Native playback keeps its widgets current while the page is hidden.
    if (!native) refresh.stop()
    const p = d.preview()
    if (native) p?.disableNativeMp4Preview(false)
    p?.pausePreview(false)
  }

  function resume(): void {
    if (!alive || d.suspended() || !d.connected()) return
    const p = d.preview()
    if (!p) return void sync()
    p.resumePreview()
    if (activeMp4()) {
      if (!native) return void sync()
      p.enableNativeMp4Preview(d.key())
      p.attachNativeMp4VideoSync()
      void pushOverlay()
    } else if (d.viewport.sending()) {
      d.mirror.startDelayed()
    }
  }

  takeBack()

  return {
    sync,
    get native() {
      return native
    },
    /**
     * After wake: the send sessions were stopped at sleep and started again
     * empty, so the screen's clip is gone; what the page shows goes again.
     * A screen handed over to the background sender is its to resume.
     */
    afterWake(): Promise<void> {
      if (!alive) return Promise.resolve()
      native = false
      playing = ''
      refresh.stop()
      if (!claimed) return Promise.resolve()
      return sync()
    },
    onSuspendedChanged(on: boolean): Promise<void> {
      if (!on) return sync()
      d.mirror.stop()
      return Promise.resolve()
    },
    onWidgetsChanged(): void {
      if (!native || d.suspended()) return
      remembered = ''
      void pushOverlay()
    },
    onReadings(): void {
      if (!native || d.suspended()) return
      const sig = d.readingsSignature()
      if (sig === '' || sig === remembered) return
      remembered = sig
      refresh.flush()
    },
    onRotation(): Promise<void> {
      // A clip is switched with the new turn; frames show it at once.
      if (!d.suspended() && activeMp4()) return sync()
      if (!d.suspended() && d.mirror.running()) d.mirror.restart()
      return Promise.resolve()
    },
    onVisibility(): void {
      if (d.hidden()) {
        if (!alive || !d.connected() || d.shellSuspended()) return
        pause()
        handOver()
        return
      }
      if (!alive) return
      takeBack()
      if (d.viewport.sending() && !d.suspended()) resume()
    },
    shellSuspend(): void {
      pause()
      handOver()
    },
    shellResume(): void {
      takeBack()
      resume()
    },
    destroy(): void {
      alive = false
      choice.abort()
      d.mirror.stop()
      d.mirror.cancelDelayed()
      refresh.stop()
      stopNative(false).catch(() => {})
      d.preview()?.pausePreview(false)
      d.viewport.stop()
      if (claimed) d.release(d.key())
      claimed = false
    },
  }
}

export type PanelControl = ReturnType<typeof createPanelControl>
