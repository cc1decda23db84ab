// A decoded video frame's planes turned into RGBA pixels by our own hand. The
// web view paints decoded frames through the same converter its media
// player uses, and a worker painting one while the page paints a playing
// clip gets the clip's picture (or black) instead of its own; reading the
// planes and converting them here shares nothing with the player.

export type PlanarFormat = 'I420' | 'I420A' | 'NV12' | 'RGBA' | 'RGBX' | 'BGRA' | 'BGRX'

export interface PlaneLayout {
  offset: number
  stride: number
}

export interface FramePlanes {
  format: string | null
  /** The visible picture's size in pixels. */
  width: number
  height: number
  data: Uint8Array
  layout: readonly PlaneLayout[]
  /** The colour matrix ('bt709', 'bt470bg', 'smpte170m', …); BT.601 when unknown. */
  matrix?: string | null
  fullRange?: boolean | null
}

export interface RgbaPixels {
  width: number
  height: number
  data: Uint8ClampedArray<ArrayBuffer>
}

const PLANES: Record<PlanarFormat, number> = { I420: 3, I420A: 4, NV12: 2, RGBA: 1, RGBX: 1, BGRA: 1, BGRX: 1 }

export function isConvertibleFormat(format: string | null | undefined): format is PlanarFormat {
  return !!format && Object.hasOwn(PLANES, format)
}

/**
 * Every `step`-th pixel of every `step`-th row (a frame far larger than
 * wanted is thinned here, before it is held whole), as RGBA; null for a
 * format this does not know or planes that do not hold the picture.
 */
export function frameToRgba(frame: FramePlanes, step = 1): RgbaPixels | null {
  const { format, width, height, data, layout } = frame
  if (!isConvertibleFormat(format) || !(width > 0 && height > 0) || layout.length < PLANES[format]) return null
  const s = Math.max(1, Math.floor(step))
  const ow = Math.ceil(width / s)
  const oh = Math.ceil(height / s)
  const cw = Math.ceil(width / 2)
  const ch = Math.ceil(height / 2)
  const fits = (p: number, bytesPerRow: number, rows: number) =>
    layout[p].stride >= bytesPerRow && layout[p].offset + layout[p].stride * (rows - 1) + bytesPerRow <= data.length
  const out = new Uint8ClampedArray(ow * oh * 4)

  if (format === 'RGBA' || format === 'RGBX' || format === 'BGRA' || format === 'BGRX') {
    if (!fits(0, width * 4, height)) return null
    const bgr = format.startsWith('B')
    const { offset, stride } = layout[0]
    for (let y = 0, o = 0; y < oh; y++) {
      const row = offset + y * s * stride
      for (let x = 0; x < ow; x++, o += 4) {
        const i = row + x * s * 4
        out[o] = data[bgr ? i + 2 : i]
        out[o + 1] = data[i + 1]
        out[o + 2] = data[bgr ? i : i + 2]
        out[o + 3] = 255
      }
    }
    return { width: ow, height: oh, data: out }
  }

  const nv12 = format === 'NV12'
  if (!fits(0, width, height) || !(nv12 ? fits(1, cw * 2, ch) : fits(1, cw, ch) && fits(2, cw, ch))) return null
  // Y'CbCr to R'G'B': the frame's own matrix and range.
  const bt709 = frame.matrix === 'bt709'
  const kr = bt709 ? 0.2126 : 0.299
  const kb = bt709 ? 0.0722 : 0.114
  const full = frame.fullRange === true
  const ys = full ? 1 : 255 / 219
  const cs = full ? 1 : 255 / 224
  const y0 = full ? 0 : 16
  const rv = 2 * (1 - kr) * cs
  const bu = 2 * (1 - kb) * cs
  const gu = ((2 * kb * (1 - kb)) / (1 - kr - kb)) * cs
  const gv = ((2 * kr * (1 - kr)) / (1 - kr - kb)) * cs
  const [yp, up, vp] = layout
  for (let y = 0, o = 0; y < oh; y++) {
    const sy = y * s
    const yRow = yp.offset + sy * yp.stride
    const cRow = (sy >> 1) * up.stride + up.offset
    const vRow = nv12 ? cRow + 1 : (sy >> 1) * vp.stride + vp.offset
    for (let x = 0; x < ow; x++, o += 4) {
      const sx = x * s
      const l = (data[yRow + sx] - y0) * ys
      const ci = nv12 ? (sx >> 1) * 2 : sx >> 1
      const u = data[cRow + ci] - 128
      const v = data[vRow + ci] - 128
      out[o] = l + rv * v
      out[o + 1] = l - gu * u - gv * v
      out[o + 2] = l + bu * u
      out[o + 3] = 255
    }
  }
  return { width: ow, height: oh, data: out }
}
