// The size a picture file says it has, from its header alone, and how far a
// picture is shrunk when decoded: a decode can then make the small picture
// straight away instead of the whole one first.

export interface PictureSize {
  width: number
  height: number
}

const be16 = (b: Uint8Array, i: number) => (b[i] << 8) | b[i + 1]
const be32 = (b: Uint8Array, i: number) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3]
const le16 = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8)

function sized(width: number, height: number): PictureSize | null {
  return width > 0 && height > 0 ? { width, height } : null
}

/** A PNG's, GIF's or JPEG's size in pixels, or null when the header says none. */
export function pictureSize(b: Uint8Array): PictureSize | null {
  // PNG: the signature, then the IHDR chunk.
  if (b.length >= 24 && be32(b, 0) === 0x89504e47 && be32(b, 12) === 0x49484452) return sized(be32(b, 16), be32(b, 20))
  // GIF: the logical screen.
  if (b.length >= 10 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return sized(le16(b, 6), le16(b, 8))
  // JPEG: the first start-of-frame segment.
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    let i = 2
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null
      const marker = b[i + 1]
      if (marker === 0xff) {
        i++
        continue
      }
      const frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc
      if (frame) return sized(be16(b, i + 7), be16(b, i + 5))
      if (marker === 0xd9 || marker === 0xda) return null
      i += 2 + be16(b, i + 2)
    }
  }
  return null
}

/**
 * The factor (at most 1) that brings a picture within both limits: its
 * shorter side to `short` and its longer side to `long` at most.
 */
export function shrinkFactor(size: PictureSize, limits: { short?: number; long?: number }): number {
  const shorter = Math.min(size.width, size.height)
  const longer = Math.max(size.width, size.height)
  let k = 1
  if (limits.short && shorter > limits.short) k = Math.min(k, limits.short / shorter)
  if (limits.long && longer > limits.long) k = Math.min(k, limits.long / longer)
  return k
}

/** The size after shrinking, each side at least 1. */
export function shrunk(size: PictureSize, k: number): PictureSize {
  return { width: Math.max(1, Math.round(size.width * k)), height: Math.max(1, Math.round(size.height * k)) }
}
