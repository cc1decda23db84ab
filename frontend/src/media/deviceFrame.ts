// A screen's frame, composed the same way whether its page is open or not:
// the background and the widgets laid out in the frame the screen shows
// (width and height swapped at 90 and 270 degrees), turned into the panel's
// own frame, scaled to the capture size and encoded.
import { rotatedFrame, type Size } from '../logic/crop'
import {
  captureOutputSize,
  captureScale,
  composeDeviceFrame,
  encodeWithinLimit,
  TFT_JPEG_MAX_BYTES,
  TFT_JPEG_QUALITY,
  type ComposeContext,
  type Rotation,
} from '../logic/frameCompose'
import { encodeCanvasAnywhere } from './jpeg'

export interface FrameLayers {
  /** Draws the background (black where it does not reach) into a frame of w x h. */
  background(ctx: CanvasRenderingContext2D, w: number, h: number): void
  /** Draws the widgets laid out in a frame of w x h (transparent elsewhere). */
  overlay?(ctx: CanvasRenderingContext2D, w: number, h: number): void
}

export interface FrameRequest {
  screen: Size
  rotation: Rotation
  /** The screen takes JPEG frames: full size, and each frame within its byte limit. */
  jpegScreen: boolean
  /** A video theme plays in the page: full size. */
  videoTheme: boolean
  quality?: number
}

function makeCanvas(w: number, h: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas')
  c.width = w
  c.height = h
  const ctx = c.getContext('2d', { alpha: true })
  if (!ctx) throw new Error('no 2d context')
  return [c, ctx]
}

/** Lets go of a canvas's pixels at once, instead of when the collector takes the canvas. */
export function releaseCanvas(c: { width: number; height: number }): void {
  c.width = 0
  c.height = 0
}

/** Canvases kept between frames by one caller (a page or a background sender). */
export class FrameComposer {
  private out: [HTMLCanvasElement, CanvasRenderingContext2D] | null = null
  private bg: [HTMLCanvasElement, CanvasRenderingContext2D] | null = null
  private fg: [HTMLCanvasElement, CanvasRenderingContext2D] | null = null

  private sized(
    slot: [HTMLCanvasElement, CanvasRenderingContext2D] | null,
    w: number,
    h: number,
  ): [HTMLCanvasElement, CanvasRenderingContext2D] {
    if (slot && slot[0].width === w && slot[0].height === h) return slot
    return makeCanvas(w, h)
  }

  /** Draws the layers in the turned frame at the screen's full size. */
  layersFor(screen: Size, rotation: Rotation, layers: FrameLayers): HTMLCanvasElement[] {
    const f = rotatedFrame(screen, rotation)
    this.bg = this.sized(this.bg, f.width, f.height)
    layers.background(this.bg[1], f.width, f.height)
    const out = [this.bg[0]]
    if (layers.overlay) {
      this.fg = this.sized(this.fg, f.width, f.height)
      this.fg[1].clearRect(0, 0, f.width, f.height)
      layers.overlay(this.fg[1], f.width, f.height)
      out.push(this.fg[0])
    }
    return out
  }

  /** The frame as the panel takes it, ready to encode. */
  compose(req: FrameRequest, turnedLayers: readonly CanvasImageSource[]): HTMLCanvasElement {
    const scale = captureScale(req.jpegScreen, req.videoTheme)
    const size = captureOutputSize(req.screen, scale)
    if (!this.out || this.out[0].width !== size.width || this.out[0].height !== size.height) {
      const c = document.createElement('canvas')
      c.width = size.width
      c.height = size.height
      const ctx = c.getContext('2d', { alpha: false })
      if (!ctx) throw new Error('no 2d context')
      this.out = [c, ctx]
    }
    composeDeviceFrame(this.out[1] as unknown as ComposeContext, size, req.rotation, turnedLayers, scale < 1)
    return this.out[0]
  }

  /** Lets go of the canvases' pixels now: a closed page's may wait long for the collector. */
  release(): void {
    for (const slot of [this.out, this.bg, this.fg]) if (slot) releaseCanvas(slot[0])
    this.out = this.bg = this.fg = null
  }

  async encode(req: FrameRequest, turnedLayers: readonly CanvasImageSource[]): Promise<Uint8Array | null> {
    const canvas = this.compose(req, turnedLayers)
    return encodeWithinLimit(
      (q) => encodeCanvasAnywhere(canvas, q),
      req.quality ?? TFT_JPEG_QUALITY,
      req.jpegScreen ? TFT_JPEG_MAX_BYTES : null,
    )
  }
}
