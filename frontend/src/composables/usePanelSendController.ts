// Feeds a screen from its open page: holds the send session and mirrors the
// preview's frames, at the screen's pace, while the page can be seen.
import { onBeforeUnmount, type Ref } from 'vue'
import { createMirror, MIRROR_DELAYED_START_EXTRA_MS, MIRROR_DELAYED_START_IDLE_MS } from '../logic/mirror'
import { useViewportSend } from './useViewportSend'

export interface PreviewHandle {
  capturePreviewAsJpegBytes(opts?: { jpegQuality?: number }): Promise<Uint8Array | null>
  setMirrorOnUnderlayFrame(cb: (() => void) | null): void
  isMp4ThemeActive(): boolean
}

export function usePanelSendController(opts: {
  deviceKey: Ref<string>
  productPid: Ref<number>
  connected: () => boolean
  preview: () => PreviewHandle | null
  /** Native playback has the screen (frames come from the back end). */
  suspended: () => boolean
}) {
  const viewportSend = useViewportSend(opts.deviceKey, opts.productPid, opts.connected)
  let alive = true
  let delayed: ReturnType<typeof setTimeout> | null = null

  const mirror = createMirror({
    capture: async () => (await opts.preview()?.capturePreviewAsJpegBytes({ jpegQuality: 0.66 })) ?? null,
    submit: (bytes) => viewportSend.submitViewportJpeg(bytes),
    connected: opts.connected,
    halted: () => opts.suspended() || document.visibilityState === 'hidden',
    videoTheme: () => opts.preview()?.isMp4ThemeActive() ?? false,
    onVideoFrame: (cb) => opts.preview()?.setMirrorOnUnderlayFrame(cb),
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
    const w = window as Window & { requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number }
    if (w.requestIdleCallback) w.requestIdleCallback(go, { timeout: MIRROR_DELAYED_START_IDLE_MS })
    else delayed = setTimeout(go, 0)
  }

  /** Takes the session and (re)starts the mirror; the page calls it whenever the theme or screen changed. */
  async function syncViewportSend(): Promise<void> {
    if (!opts.connected()) {
      mirror.stop()
      viewportSend.stop()
      return
    }
    await viewportSend.start()
    if (viewportSend.sending.value && !opts.suspended()) startMirrorDelayed()
  }

  function onVisibility() {
    if (document.visibilityState === 'visible' && viewportSend.sending.value) startMirrorDelayed()
  }
  document.addEventListener('visibilitychange', onVisibility)

  onBeforeUnmount(() => {
    alive = false
    cancelDelayed()
    document.removeEventListener('visibilitychange', onVisibility)
    mirror.stop()
    viewportSend.stop()
  })

  return {
    viewportSend,
    syncViewportSend,
    /** A rotation change shows at once. */
    restartMirror: () => mirror.running && mirror.start(),
    stopMirror: () => mirror.stop(),
  }
}
