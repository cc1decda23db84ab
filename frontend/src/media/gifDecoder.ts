// GIF frames for the web view (it has no image decoder of its own for them):
// parsed once, each frame decompressed when needed and composed onto a
// working canvas by the GIF's disposal rules. Playback runs forwards, so a
// frame costs one patch; going back starts again from the first frame. Only
// a GIF within the page's budget is decoded here (see logic/gifBudget), and
// decoded frames are kept only within a budget of their own.
import { decompressFrame, parseGIF, type ParsedGif } from 'gifuct-js'
import { composeUntil, GIF_KEPT_FRAME_BYTES, KeptFrames, planGif, scanGif, type GifPlan } from '../logic/gifBudget'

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

const view = (bytes: ArrayBuffer | Uint8Array) => (bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes))

/** Whether the page animates these GIF bytes, read from their blocks alone. */
export function gifPlanOf(bytes: ArrayBuffer | Uint8Array): GifPlan {
  return planGif(scanGif(view(bytes)))
}

/** A GIF the page does not decode: show its first frame as a still instead. */
export class GifBeyondBudget extends Error {
  constructor(readonly plan: GifPlan) {
    super(`GIF 超出页面解码预算 (${plan.animate ? '' : plan.reason})`)
  }
}

/** One decoded frame: what its disposal and drawing need, its colours as image data. */
interface Patch {
  left: number
  top: number
  width: number
  height: number
  disposalType: number
  image: ImageData | null
}

export class GifFrameDecoder {
  readonly width: number
  readonly height: number
  readonly delays: number[]
  private readonly frames: GifFrame[]
  private readonly gif: ParsedGif
  private readonly canvas: AnyCanvas
  private readonly ctx: AnyContext
  private readonly kept = new KeptFrames<Patch>(GIF_KEPT_FRAME_BYTES)
  private patchCanvas: AnyCanvas | null = null
  private composed = -1
  private saved: ImageData | null = null
  /** The patch of the frame last composed, kept or not: the next frame disposes of it. */
  private last: Patch | null = null

  /** Throws GifBeyondBudget for a GIF the page does not decode, before parsing it. */
  constructor(bytes: ArrayBuffer | Uint8Array) {
    const plan = gifPlanOf(bytes)
    if (!plan.animate) throw plan.reason === 'empty' ? new Error('GIF without frames') : new GifBeyondBudget(plan)
    const buffer = bytes instanceof Uint8Array ? bytes.slice().buffer : bytes
    this.gif = parseGIF(buffer)
    this.width = Math.max(1, this.gif.lsd.width)
    this.height = Math.max(1, this.gif.lsd.height)
    this.frames = this.gif.frames.filter((f): f is GifFrame => 'image' in f)
    if (this.frames.length === 0) throw new Error('GIF without frames')
    this.delays = this.frames.map((f) => (f.gce?.delay ?? 10) * 10)
    this.canvas = makeCanvas(this.width, this.height)
    this.ctx = context(this.canvas)
  }

  get frameCount(): number {
    return this.frames.length
  }

  /** The frame the working canvas shows (-1 before the first). */
  get composedIndex(): number {
    return this.composed
  }

  private area(i: number): number {
    const d = this.frames[i].image.descriptor
    return d.width * d.height
  }

  private patch(i: number): Patch {
    const hit = this.kept.get(i)
    if (hit) return hit
    const f = decompressFrame(this.frames[i], this.gif.gct, true)
    const { width, height, left, top } = f.dims
    const p: Patch = {
      left,
      top,
      width,
      height,
      disposalType: f.disposalType ?? 0,
      // The decoder's own colour array: no copy.
      image: width > 0 && height > 0 ? new ImageData(f.patch as Uint8ClampedArray<ArrayBuffer>, width, height) : null,
    }
    this.kept.offer(i, p, width * height * 4)
    return p
  }

  private reset(): void {
    this.ctx.clearRect(0, 0, this.width, this.height)
    this.composed = -1
    this.saved = null
    this.last = null
  }

  private drawOne(i: number): void {
    const prev = this.last
    if (prev) {
      if (prev.disposalType === 2) this.ctx.clearRect(prev.left, prev.top, prev.width, prev.height)
      else if (prev.disposalType === 3 && this.saved) this.ctx.putImageData(this.saved, 0, 0)
    }
    const f = this.patch(i)
    this.saved = f.disposalType === 3 ? this.ctx.getImageData(0, 0, this.width, this.height) : null
    if (f.image) {
      if (!this.patchCanvas || this.patchCanvas.width !== f.width || this.patchCanvas.height !== f.height)
        this.patchCanvas = makeCanvas(f.width, f.height)
      context(this.patchCanvas).putImageData(f.image, 0, 0)
      // Drawn, not put: transparent pixels keep what lies below.
      this.ctx.drawImage(this.patchCanvas as CanvasImageSource, f.left, f.top)
    }
    this.composed = i
    this.last = f
  }

  /**
   * The working canvas composed up to frame `index`, or to a frame on the way
   * when getting there would decode more than one large frame's pixels at
   * once (`composedIndex` tells which; asking again goes on from there). Draw
   * it before asking for another.
   */
  frame(index: number): CanvasImageSource {
    const n = this.frames.length
    const i = ((Math.floor(index) % n) + n) % n
    if (i < this.composed) this.reset()
    const until = composeUntil(this.composed, i, (k) => (this.kept.get(k) ? 0 : this.area(k)))
    for (let k = this.composed + 1; k <= until; k++) this.drawOne(k)
    return this.canvas as CanvasImageSource
  }

  /** A standalone copy of the first frame, for thumbnails and the first picture shown. */
  async firstBitmap(): Promise<ImageBitmap> {
    this.reset()
    this.drawOne(0)
    return createImageBitmap(this.canvas as CanvasImageSource)
  }

  /** Lets go of the decoded frames. */
  dispose(): void {
    this.kept.clear()
    this.saved = null
    this.last = null
  }
}

/** A GIF made ready for the players: its bytes, frame count, delays and first frame. */
export interface PreparedGif {
  fileName: string
  buffer: Uint8Array
  frameCount: number
  delays: number[]
  firstFrameBitmap: ImageBitmap | null
  /**
   * Beyond what the page decodes (see logic/gifBudget): shown as its first
   * frame, a still that the web view's own decoder made off the page's thread.
   */
  still: boolean
}
