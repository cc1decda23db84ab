// Feeds a screen from its open page: holds the send session, has the back end
// play clip themes itself (keeping the widgets over them current), mirrors
// the preview's frames for every other theme, and follows the page's
// visibility and the shell's hiding to the tray.
import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import { whenIdle } from '../shell/idle'
import { clearForegroundPreview, isForegroundPreviewSuspended, setForegroundPreview } from '../shell/foregroundPreview'
import { cropKey } from '../logic/crop'
import { createMirror, MIRROR_DELAYED_START_EXTRA_MS, MIRROR_DELAYED_START_IDLE_MS } from '../logic/mirror'
import { createPanelControl, type PanelControl, type PanelPreview } from '../logic/panelSync'
import { themeMediaKind } from '../logic/themeFiles'
import { prepareMp4PlaybackPath } from '../media/themeMedia'
import {
  nativeScreenSize,
  nativeWidgetPatchesChanged,
  pushNativeWidgetPatches,
  startNativeMp4,
  stopNativeMp4,
  storedNativeCrop,
  switchNativeMp4,
} from './nativeMp4'
import { claimTftForeground, releaseTftForeground } from './tftBackground'
import { setTftSessionHooks } from './useTftSystemEvents'
import { useViewportSend, viewportRegistry } from './useViewportSend'

// The open screen pages, for the wake handler: each starts again what its screen showed.
const openPages = new Set<PanelControl>()
setTftSessionHooks({
  resumeOpenPages: () => Promise.all([...openPages].map((c) => c.afterWake())),
})

export interface PreviewHandle extends PanelPreview {
  capturePreviewAsJpegBytes(opts?: { jpegQuality?: number }): Promise<Uint8Array | null>
  setMirrorOnUnderlayFrame(cb: (() => void) | null): void
  /** Calls `cb` whenever the preview draws anything (null: no more). */
  setMirrorOnChange(cb: (() => void) | null): void
  isMp4ThemeActive(): boolean
}

export const isMp4ThemeFile = (name: string) => name.trim() !== '' && themeMediaKind(name.trim()) === 'mp4'

export function usePanelSendController(opts: {
  deviceKey: Ref<string>
  productPid: Ref<number>
  preview: () => PreviewHandle | null
  /** The active theme's file name. */
  fileName: () => string
  connected: () => boolean
  rotation: () => number
  /** Changes when the active theme's visible widgets, or how they look, change. */
  widgetDispatchSignature: () => string
  hasVisibleWidgets: () => boolean
  /** The value signature of the active theme's visible non-time widgets. */
  readingsSignature: () => string
  /** New hardware readings arrived. */
  readings: () => unknown
  /** Nothing new goes to the screen (the theme editor is open on a clip). */
  suspended: () => boolean
  /** Resolves once the preview is up (it may come after the page). */
  previewReady?: () => Promise<void>
}) {
  const viewportSend = useViewportSend(opts.deviceKey, opts.productPid, opts.connected)
  let delayed: ReturnType<typeof setTimeout> | null = null
  let alive = true
  const hidden = () => document.visibilityState === 'hidden'

  const mirror = createMirror({
    capture: async () => (await opts.preview()?.capturePreviewAsJpegBytes({ jpegQuality: 0.66 })) ?? null,
    submit: (bytes, keepAliveMs) => viewportSend.submitViewportJpeg(bytes, keepAliveMs),
    connected: opts.connected,
    halted: () => opts.suspended() || hidden(),
    videoTheme: () => opts.preview()?.isMp4ThemeActive() ?? false,
    onVideoFrame: (cb) => opts.preview()?.setMirrorOnUnderlayFrame(cb),
    onChange: (cb) => opts.preview()?.setMirrorOnChange(cb),
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  })

  function cancelDelayed() {
    if (delayed) clearTimeout(delayed)
    delayed = null
  }

  /** After an idle moment of the page (at most 400 ms) and 350 ms more. */
  function startMirrorDelayed(): void {
    cancelDelayed()
    const go = () => {
      delayed = setTimeout(() => {
        delayed = null
        if (alive && !opts.suspended() && viewportSend.sending.value && opts.connected()) mirror.start()
      }, MIRROR_DELAYED_START_EXTRA_MS)
    }
    whenIdle(go, MIRROR_DELAYED_START_IDLE_MS)
  }

  const control = createPanelControl({
    key: () => opts.deviceKey.value.trim(),
    productPid: () => opts.productPid.value,
    fileName: opts.fileName,
    isMp4: isMp4ThemeFile,
    rotation: opts.rotation,
    cropKey: () => cropKey(storedNativeCrop(opts.deviceKey.value, opts.productPid.value)),
    connected: opts.connected,
    suspended: opts.suspended,
    hidden,
    shellSuspended: isForegroundPreviewSuspended,
    hasVisibleWidgets: opts.hasVisibleWidgets,
    readingsSignature: opts.readingsSignature,
    preview: opts.preview,
    viewport: {
      start: viewportSend.start,
      stop: viewportSend.stop,
      sending: () => viewportSend.sending.value,
      holdCount: (key) => viewportRegistry.holdCount(key),
    },
    mirror: {
      start: () => mirror.start(),
      stop: () => mirror.stop(),
      startDelayed: startMirrorDelayed,
      cancelDelayed,
      restart: () => mirror.start(),
      running: () => mirror.running,
    },
    native: {
      screenSize: nativeScreenSize,
      prepare: async (fileName, productPid, size) => void (await prepareMp4PlaybackPath(fileName, productPid, size)),
      start: startNativeMp4,
      switch: switchNativeMp4,
      stop: stopNativeMp4,
      push: pushNativeWidgetPatches,
      patchesChanged: nativeWidgetPatchesChanged,
    },
    claim: claimTftForeground,
    release: releaseTftForeground,
    tick: async () => {
      await opts.previewReady?.()
      await nextTick()
    },
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    later: (fn, ms) => void setTimeout(fn, ms),
    warn: (message) => console.warn(message),
  })

  watch([opts.connected, opts.fileName], ([, file], [, before]) => {
    if (file !== before && opts.suspended()) return
    void control.sync()
  })
  watch(opts.widgetDispatchSignature, () => control.onWidgetsChanged())
  watch(opts.readings, () => control.onReadings())
  watch(opts.rotation, () => void control.onRotation())
  watch(opts.suspended, (on) => void control.onSuspendedChanged(on))

  const onVisibility = () => control.onVisibility()
  const hooks = { suspend: () => control.shellSuspend(), resume: () => control.shellResume() }
  onMounted(() => {
    document.addEventListener('visibilitychange', onVisibility)
    setForegroundPreview(hooks)
    openPages.add(control)
  })

  onBeforeUnmount(() => {
    alive = false
    openPages.delete(control)
    clearForegroundPreview(hooks)
    document.removeEventListener('visibilitychange', onVisibility)
    cancelDelayed()
    control.destroy()
  })

  return {
    viewportSend,
    syncViewportSend: control.sync,
    /** Native playback is on. */
    isNative: () => control.native,
  }
}
