// The screens' frame road: send sessions and posted JPEG frames.
import { invoke } from '../bridge/ipc'
import type { ThemeCrop } from '../logic/crop'
import type { ViewportParams } from '../logic/viewportRegistry'
import type { WidgetPatchDto } from '../logic/widgets'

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

/**
 * One frame as binary, never a JSON list of numbers. The back end repeats it
 * every `keepAliveMs` until the next one (without it: its own pace).
 */
export const setViewportJpeg = (serialNumber: string, jpeg: Uint8Array, keepAliveMs?: number) =>
  invoke<null>('tft_set_viewport_jpeg', keepAliveMs === undefined ? { serialNumber, jpeg } : { serialNumber, jpeg, keepAliveMs })

// ---- native clip playback: the back end decodes, crops, turns and sends ----

export interface NativeMp4Start {
  serialNumber: string
  fileName: string
  paintRotate: number
  fps: number
  width: number
  height: number
  imageFormat: number
  rgb888Bgr: boolean
  crop: ThemeCrop
  playbackPath: string
}

export const startNativeMp4Send = (args: NativeMp4Start) =>
  invoke<null>('tft_start_native_mp4_send', args as unknown as Record<string, unknown>)

export const switchNativeMp4Send = (args: {
  serialNumber: string
  fileName: string
  paintRotate: number
  crop: ThemeCrop
  playbackPath: string
}) => invoke<null>('tft_switch_native_mp4', args)

export const setNativeMp4CropSend = (serialNumber: string, crop: ThemeCrop) =>
  invoke<null>('tft_set_native_mp4_crop', { serialNumber, crop })

/**
 * The widget pixels laid over the clip; an empty list clears them. The
 * patches' pixels travel together, in order, as one binary argument.
 */
export function setNativeMp4WidgetPatches(serialNumber: string, patches: readonly WidgetPatchDto[]) {
  const rgba = new Uint8Array(patches.reduce((n, p) => n + p.rgba.length, 0))
  let at = 0
  for (const p of patches) {
    rgba.set(p.rgba, at)
    at += p.rgba.length
  }
  return invoke<null>('tft_set_native_mp4_widget_patches', {
    serialNumber,
    patches: patches.map((p) => ({ x: p.x, y: p.y, width: p.width, height: p.height })),
    rgba,
  })
}

export const stopNativeMp4Send = (serialNumber: string) => invoke<null>('tft_stop_native_mp4_send', { serialNumber })
