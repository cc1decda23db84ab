// How much of a GIF the page decodes itself. The page's GIF decoder runs on
// the page's own thread at some tens of millions of pixels a second (a few
// million on a loaded machine), and a decoded frame takes four bytes a pixel.
// A theme GIF is made for a 640 x 480 or 480 x 800 screen: a few hundred
// frames of about 0.3 million pixels. A GIF bomb (120 frames of 7000 x 7000
// in a 4.6 MB theme pack) would be 5.9 billion pixels: minutes of a frozen
// page and 23 GB of frames. Within the limits below a GIF animates; beyond
// them it shows its first frame as a still, which the web view's own decoder
// makes off the page's thread.

/**
 * The largest frame (and screen) the page decodes: 1920 x 1080 fits, five
 * times a screen's area. One frame is decoded in one go, so this bounds the
 * longest pause a frame can cause (about a tenth of a second).
 */
export const GIF_MAX_FRAME_PIXELS = 2 * 1024 * 1024
/**
 * Frames × area of one pass through the animation: 128 Mi pixels, about 440
 * frames at 640 x 480 or 64 frames at 1920 x 1080, several times a real
 * theme GIF. Frames that do not stay decoded are decoded again on each pass.
 */
export const GIF_MAX_TOTAL_PIXELS = 128 * 1024 * 1024
/** More frames than several minutes at 25 a second is no theme; each frame also costs its own set-up. */
export const GIF_MAX_FRAMES = 5000
/**
 * Decoded frames a player keeps (16 Mi pixels: a 640 x 480 GIF of 54 frames
 * whole); the others are decoded again when they come round.
 */
export const GIF_KEPT_FRAME_BYTES = 64 * 1024 * 1024

export interface GifRect {
  left: number
  top: number
  width: number
  height: number
}

export interface GifLayout {
  /** The logical screen. */
  width: number
  height: number
  frames: GifRect[]
  /** The trailer was reached; false for a file cut short or damaged (what came before stands). */
  complete: boolean
}

/**
 * The screen and frame rectangles of a GIF, read from its blocks without
 * decoding a pixel (the compressed data is stepped over block by block);
 * null when the bytes are no GIF. Stops after `maxFrames` + 1 frames: by
 * then the answer is known.
 */
export function scanGif(bytes: Uint8Array, maxFrames = GIF_MAX_FRAMES): GifLayout | null {
  if (bytes.length < 13 || bytes[0] !== 0x47 || bytes[1] !== 0x49 || bytes[2] !== 0x46) return null
  const u16 = (p: number) => bytes[p] | (bytes[p + 1] << 8)
  const tableSize = (packed: number) => (packed & 0x80 ? 3 * (1 << ((packed & 7) + 1)) : 0)
  // Past a run of sub-blocks and its terminator; -1 when the bytes end first.
  const skipBlocks = (p: number) => {
    while (p < bytes.length) {
      const n = bytes[p]
      if (n === 0) return p + 1
      p += n + 1
    }
    return -1
  }
  const layout: GifLayout = { width: u16(6), height: u16(8), frames: [], complete: false }
  let p = 13 + tableSize(bytes[10])
  while (p < bytes.length) {
    const kind = bytes[p]
    if (kind === 0x3b) {
      layout.complete = true
      break
    }
    if (kind === 0x21) {
      p = skipBlocks(p + 2)
    } else if (kind === 0x2c) {
      if (p + 10 > bytes.length) break
      layout.frames.push({ left: u16(p + 1), top: u16(p + 3), width: u16(p + 5), height: u16(p + 7) })
      if (layout.frames.length > maxFrames) break
      // The local colour table, then the code size byte, then the data.
      p = skipBlocks(p + 10 + tableSize(bytes[p + 9]) + 1)
    } else {
      break
    }
    if (p < 0) break
  }
  return layout
}

export type GifStillReason = 'empty' | 'screen' | 'frame' | 'frames' | 'total'

export type GifPlan = { animate: true; totalPixels: number } | { animate: false; reason: GifStillReason }

/** Whether the page animates the GIF, or (and why) shows it as a still. */
export function planGif(layout: GifLayout | null): GifPlan {
  const still = (reason: GifStillReason): GifPlan => ({ animate: false, reason })
  if (!layout || layout.frames.length === 0) return still('empty')
  if (layout.width * layout.height > GIF_MAX_FRAME_PIXELS) return still('screen')
  if (layout.frames.length > GIF_MAX_FRAMES) return still('frames')
  let total = 0
  for (const f of layout.frames) {
    const area = f.width * f.height
    if (area > GIF_MAX_FRAME_PIXELS) return still('frame')
    total += area
  }
  return total > GIF_MAX_TOTAL_PIXELS ? still('total') : { animate: true, totalPixels: total }
}

/**
 * Decoded frames kept within a budget of bytes. Playback runs in a loop, so
 * the frames kept first stay: making room for new frames by forgetting old
 * ones would forget each frame just before it comes round again.
 */
export class KeptFrames<T> {
  private readonly kept = new Map<number, T>()
  private used = 0

  constructor(readonly budgetBytes: number) {}

  get(index: number): T | undefined {
    return this.kept.get(index)
  }

  /** Keeps the frame when it fits in what is left; answers whether it is kept. */
  offer(index: number, value: T, bytes: number): boolean {
    if (this.kept.has(index)) return true
    if (this.used + bytes > this.budgetBytes) return false
    this.kept.set(index, value)
    this.used += bytes
    return true
  }

  get usedBytes(): number {
    return this.used
  }

  clear(): void {
    this.kept.clear()
    this.used = 0
  }
}

/**
 * The last frame to compose in one go on the way from frame `composed` to
 * `target` (frames are drawn one on another, so each on the way is needed):
 * the next frame always, then on while the pixels to decode stay within
 * `budget`. `cost(k)` is frame k's pixels, 0 when it is kept decoded. A
 * player far behind catches up over several turns instead of in one long one.
 */
export function composeUntil(composed: number, target: number, cost: (k: number) => number, budget = GIF_MAX_FRAME_PIXELS): number {
  let spent = 0
  for (let k = composed + 1; k <= target; k++) {
    spent += cost(k)
    if (spent > budget && k > composed + 1) return k - 1
  }
  return target
}
