// The screens' viewport send sessions, held by whoever feeds them (an open
// page, the background sender). One registry for the whole front end.
import { ref, type Ref } from 'vue'
import { setViewportJpeg, startViewportSend, stopViewportSend } from '../api/tft'
import { tftScreenSize } from '../logic/productCatalogue'
import { getTftProfile, tftImageFormat, tftRgb888Bgr } from '../logic/tftDevice'
import { createViewportRegistry, type ViewportParams } from '../logic/viewportRegistry'
import { setTftSessionHooks } from './useTftSystemEvents'

export const viewportRegistry = createViewportRegistry({
  start: startViewportSend,
  stop: stopViewportSend,
  postJpeg: setViewportJpeg,
})

/** The session parameters of a screen product: its size and pixel format. */
export function viewportParamsFor(productPid: number): ViewportParams | null {
  const size = tftScreenSize(productPid)
  if (!size) return null
  const profile = getTftProfile(productPid)
  return {
    width: Math.max(1, Math.round(size.width)),
    height: Math.max(1, Math.round(size.height)),
    imageFormat: tftImageFormat(profile),
    rgb888Bgr: tftRgb888Bgr(profile),
  }
}

setTftSessionHooks({
  releaseViewportHold: (key) => viewportRegistry.release(key),
  reissueViewportSessions: () => viewportRegistry.reissueAll(),
})

/** One open page's hold on its screen's session (or the session it adopted). */
export function useViewportSend(deviceKey: Ref<string>, productPid: Ref<number>, connected: () => boolean) {
  const sending = ref(false)
  const lastError = ref('')
  let heldKey = ''
  let adopted = false

  async function start(): Promise<void> {
    const key = deviceKey.value.trim()
    const params = viewportParamsFor(productPid.value)
    if (!connected() || key === '' || !params) return
    if (sending.value && heldKey === key) return
    if (heldKey && heldKey !== key) stop()
    if (viewportRegistry.holdCount(key) > 0) {
      heldKey = key
      adopted = true
      sending.value = true
      return
    }
    try {
      await viewportRegistry.acquire(key, params)
      heldKey = key
      adopted = false
      sending.value = true
      lastError.value = ''
    } catch (e) {
      lastError.value = String(e)
      sending.value = false
    }
  }

  function stop(): void {
    sending.value = false
    if (heldKey && !adopted) viewportRegistry.release(heldKey)
    heldKey = ''
    adopted = false
  }

  function submitViewportJpeg(bytes: Uint8Array | null, keepAliveMs?: number): void {
    if (!heldKey || !connected() || !bytes || bytes.length === 0) return
    viewportRegistry.postJpeg(heldKey, bytes, keepAliveMs)
  }

  return { sending, lastError, start, stop, submitViewportJpeg }
}
