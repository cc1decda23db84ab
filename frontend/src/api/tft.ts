// The screens' frame road: send sessions and posted JPEG frames.
import { invoke } from '../bridge/ipc'
import type { ViewportParams } from '../logic/viewportRegistry'

export const startViewportSend = (serialNumber: string, p: ViewportParams) =>
  invoke<null>('tft_start_viewport_send', {
    serialNumber,
    intervalMs: 1,
    width: p.width,
    height: p.height,
    imageFormat: p.imageFormat,
    rgb888Bgr: p.rgb888Bgr,
  })

export const stopViewportSend = (serialNumber: string) => invoke<null>('tft_stop_viewport_send', { serialNumber })

/** One frame as binary, never a JSON list of numbers. */
export const setViewportJpeg = (serialNumber: string, jpeg: Uint8Array) =>
  invoke<null>('tft_set_viewport_jpeg', { serialNumber, jpeg })
