// One way to make a screen's frame, with its page open or closed: layers
// already laid out in the frame the screen shows (width and height swapped at
// 90 and 270 degrees) are turned into the panel's own frame.
import { rotatedFrame, type Size } from './crop'

export const TFT_JPEG_QUALITY = 0.66
export const CAPTURE_DOWNSCALE = 0.75
/** What a JPEG screen takes in one frame. */
export const TFT_JPEG_MAX_BYTES = 262_144

export type Rotation = 0 | 90 | 180 | 270

export function normalizeRotation(r: unknown): Rotation {
  return r === 90 || r === 180 || r === 270 ? r : 0
}

/** Full size for JPEG screens and video themes; three quarters otherwise (the back end scales up). */
export function captureScale(jpegScreen: boolean, videoTheme: boolean): number {
  return Math.min(1, Math.max(0.01, jpegScreen || videoTheme ? 1 : CAPTURE_DOWNSCALE))
}

export function captureOutputSize(screen: Size, scale: number): Size {
  return {
    width: Math.max(1, Math.round(screen.width * scale)),
    height: Math.max(1, Math.round(screen.height * scale)),
  }
}

export interface ComposeContext {
  fillStyle: unknown
  imageSmoothingEnabled: boolean
  imageSmoothingQuality: string
  save(): void
  restore(): void
  fillRect(x: number, y: number, w: number, h: number): void
  translate(x: number, y: number): void
  rotate(rad: number): void
  drawImage(image: unknown, dx: number, dy: number, dw: number, dh: number): void
}

/**
 * Black, then each layer (laid out in the rotated frame) stretched into the
 * rotated box and turned clockwise by the rotation about the output's centre.
 */
export function composeDeviceFrame(
  ctx: ComposeContext,
  output: Size,
  rotation: Rotation,
  layers: ReadonlyArray<unknown>,
  scaledDown: boolean,
): void {
  ctx.save()
  ctx.fillStyle = '#000'
  ctx.fillRect(0, 0, output.width, output.height)
  ctx.imageSmoothingEnabled = true
  if (scaledDown) ctx.imageSmoothingQuality = 'medium'
  const box = rotatedFrame(output, rotation)
  ctx.translate(output.width / 2, output.height / 2)
  if (rotation !== 0) ctx.rotate((rotation * Math.PI) / 180)
  for (const layer of layers) ctx.drawImage(layer, -box.width / 2, -box.height / 2, box.width, box.height)
  ctx.restore()
}

/**
 * Encodes, and for a screen with a per-frame limit tries lower qualities
 * until the picture fits; null when it never does.
 */
export async function encodeWithinLimit(
  encodeAt: (quality: number) => Promise<Uint8Array | null>,
  quality: number,
  limit: number | null,
): Promise<Uint8Array | null> {
  let q = quality
  for (;;) {
    const bytes = await encodeAt(q)
    if (!bytes || limit === null || bytes.length <= limit) return bytes
    if (q <= 0.2) return null
    q = Math.max(0.2, Math.round((q - 0.15) * 100) / 100)
  }
}
