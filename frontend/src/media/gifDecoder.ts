// GIF frames for the web view (it has no image decoder of its own for them):
// parsed once, each frame decompressed when first needed and composed onto a
// working canvas by the GIF's disposal rules. Playback runs forwards, so a
// frame costs one patch; going back starts again from the first frame.
import { decompressFrame, parseGIF, type ParsedFrame, type ParsedGif } from 'gifuct-js'

type GifFrame = Extract<ParsedGif['frames'][number], { image: unknown }>

type AnyCanvas = HTMLCanvasElement | OffscreenCanvas
type AnyContext = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D

function makeCanvas(width: number, height: number): AnyCanvas {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height)
  const c = document.createElement('canvas')
  c.width = width
  c.height = height
  return c
}

function context(c: AnyCanvas): AnyContext {
  const ctx = c.getContext('2d') as AnyContext | null
  if (!ctx) throw new Error('no 2d context')
  return ctx
}

interface RawFrame {
  frame: GifFrame
  decoded?: ParsedFrame
}

export class GifFrameDecoder {
  readonly width: number
  readonly height: number
  readonly delays: number[]
  private readonly frames: RawFrame[]
  private readonly gif: ParsedGif
  private readonly canvas: AnyCanvas
  private readonly ctx: AnyContext
  private patch: AnyCanvas | null = null
  private composed = -1
  private saved: ImageData | null = null

  constructor(bytes: ArrayBuffer | Uint8Array) {
    const buffer = bytes instanceof Uint8Array ? bytes.slice().buffer : bytes
    this.gif = parseGIF(buffer)
    this.width = Math.max(1, this.gif.lsd.width)
    this.height = Math.max(1, this.gif.lsd.height)
    this.frames = this.gif.frames.filter((f): f is GifFrame => 'image' in f).map((frame) => ({ frame }))
    if (this.frames.length === 0) throw new Error('GIF without frames')
    this.delays = this.frames.map((f) => (f.frame.gce?.delay ?? 10) * 10)
    this.canvas = makeCanvas(this.width, this.height)
    this.ctx = context(this.canvas)
  }

  get frameCount(): number {
    return this.frames.length
  }

  private decoded(i: number): ParsedFrame {
    const raw = this.frames[i]
    raw.decoded ??= decompressFrame(raw.frame, this.gif.gct, true)
    return raw.decoded
  }

  private reset(): void {
    this.ctx.clearRect(0, 0, this.width, this.height)
    this.composed = -1
    this.saved = null
  }

  private drawOne(i: number): void {
    if (this.composed >= 0) {
      const prev = this.decoded(this.composed)
      if (prev.disposalType === 2) this.ctx.clearRect(prev.dims.left, prev.dims.top, prev.dims.width, prev.dims.height)
      else if (prev.disposalType === 3 && this.saved) this.ctx.putImageData(this.saved, 0, 0)
    }
    const f = this.decoded(i)
    this.saved = f.disposalType === 3 ? this.ctx.getImageData(0, 0, this.width, this.height) : null
    const { width, height, left, top } = f.dims
    if (width > 0 && height > 0) {
      if (!this.patch || this.patch.width !== width || this.patch.height !== height) this.patch = makeCanvas(width, height)
      const pctx = context(this.patch)
      pctx.putImageData(new ImageData(new Uint8ClampedArray(f.patch), width, height), 0, 0)
      // Drawn, not put: transparent pixels keep what lies below.
      this.ctx.drawImage(this.patch as CanvasImageSource, left, top)
    }
    this.composed = i
  }

  /** The composed picture of frame `index` (the working canvas: draw it before asking for another). */
  frame(index: number): CanvasImageSource {
    const i = ((Math.floor(index) % this.frames.length) + this.frames.length) % this.frames.length
    if (i < this.composed) this.reset()
    for (let k = this.composed + 1; k <= i; k++) this.drawOne(k)
    return this.canvas as CanvasImageSource
  }

  /** A standalone copy of one frame, for thumbnails and the first frame. */
  async bitmap(index: number): Promise<ImageBitmap> {
    return createImageBitmap(this.frame(index))
  }
}
