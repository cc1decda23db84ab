// How a background (picture, GIF frame or video frame) of SW x SH is placed
// in a frame of W x H: scale 1 covers the frame, above 1 zooms in, below 1
// zooms out; offsets pick which part of the overflow shows (1 = left/top
// edge, -1 = right/bottom edge). Every drawing of a background, here and in
// the back end, uses the same rules.

export interface ThemeCrop {
  scale: number
  offsetX: number
  offsetY: number
}

export interface Size {
  width: number
  height: number
}

export interface Rect {
  x: number
  y: number
  width: number
  height: number
}

export const IDENTITY_CROP: Readonly<ThemeCrop> = Object.freeze({ scale: 1, offsetX: 0, offsetY: 0 })
export const CROP_SCALE_MIN = 0.01
export const CROP_SCALE_MAX = 3

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function normalizeCrop(raw: unknown): ThemeCrop {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ...IDENTITY_CROP }
  const c = raw as Record<string, unknown>
  return {
    scale: finite(c.scale) ? clamp(c.scale, CROP_SCALE_MIN, CROP_SCALE_MAX) : 1,
    offsetX: finite(c.offsetX) ? clamp(c.offsetX, -1, 1) : 0,
    offsetY: finite(c.offsetY) ? clamp(c.offsetY, -1, 1) : 0,
  }
}

export function isIdentityCrop(c: ThemeCrop): boolean {
  return c.scale === 1 && c.offsetX === 0 && c.offsetY === 0
}

export function cropKey(c: ThemeCrop): string {
  return `${c.scale}:${c.offsetX}:${c.offsetY}`
}

/** The frame a screen's background is cropped into: width and height swapped at 90 and 270 degrees. */
export function rotatedFrame(size: Size, rotate: number): Size {
  return rotate === 90 || rotate === 270 ? { width: size.height, height: size.width } : { ...size }
}

function cover(frame: Size, src: Size): number {
  return Math.max(frame.width / src.width, frame.height / src.height)
}

/** Where the whole source is drawn in the frame (the frame is filled black first). */
export function coverDrawRect(frame: Size, src: Size, crop: ThemeCrop): Rect {
  const k = cover(frame, src) * crop.scale
  const dw = src.width * k
  const dh = src.height * k
  const ox = Math.max(0, (dw - frame.width) / 2)
  const oy = Math.max(0, (dh - frame.height) / 2)
  return {
    x: (frame.width - dw) / 2 + crop.offsetX * ox,
    y: (frame.height - dh) / 2 + crop.offsetY * oy,
    width: dw,
    height: dh,
  }
}

/** The part of the source that the frame shows, in source pixels. */
export function cropToSourceRect(frame: Size, src: Size, crop: ThemeCrop): Rect {
  const k = cover(frame, src) * crop.scale
  const width = frame.width / k
  const height = frame.height / k
  const ox = Math.max(0, (src.width * k - frame.width) / 2)
  const oy = Math.max(0, (src.height * k - frame.height) / 2)
  const cx = ox === 0 ? src.width / 2 : src.width / 2 - (crop.offsetX * ox) / k
  const cy = oy === 0 ? src.height / 2 : src.height / 2 - (crop.offsetY * oy) / k
  return { x: cx - width / 2, y: cy - height / 2, width, height }
}

export interface CropLimits {
  largest: Size
  smallestWidth: number
  scaleMin: number
  scaleMax: number
}

export function cropLimits(frame: Size, src: Size): CropLimits {
  const a = frame.width / frame.height
  let largest: Size = { width: src.width, height: src.width / a }
  if (largest.height < src.height) largest = { width: src.height * a, height: src.height }
  const c = cover(frame, src)
  return {
    largest,
    smallestWidth: frame.width / (c * CROP_SCALE_MAX),
    scaleMin: clamp(frame.width / (largest.width * c), CROP_SCALE_MIN, 1),
    scaleMax: CROP_SCALE_MAX,
  }
}

/** Keeps a source rectangle at the frame's aspect, between the limits, and over the source. */
export function clampSourceRect(frame: Size, src: Size, rect: Rect): Rect {
  const a = frame.width / frame.height
  const lim = cropLimits(frame, src)
  let width = clamp(rect.width, lim.smallestWidth, lim.largest.width)
  let height = width / a
  if (height > lim.largest.height) {
    height = lim.largest.height
    width = clamp(height * a, lim.smallestWidth, lim.largest.width)
    height = width / a
  }
  const spanX = src.width - width
  const spanY = src.height - height
  return {
    x: clamp(rect.x, Math.min(0, spanX), Math.max(0, spanX)),
    y: clamp(rect.y, Math.min(0, spanY), Math.max(0, spanY)),
    width,
    height,
  }
}

export function sourceRectToCrop(frame: Size, src: Size, rect: Rect): ThemeCrop {
  const r = clampSourceRect(frame, src, rect)
  const lim = cropLimits(frame, src)
  const c = cover(frame, src)
  const scale = clamp(frame.width / r.width / c, lim.scaleMin, lim.scaleMax)
  const k = c * scale
  const cx = r.x + r.width / 2
  const cy = r.y + r.height / 2
  const ox = Math.max(0, (src.width * k - frame.width) / 2)
  const oy = Math.max(0, (src.height * k - frame.height) / 2)
  return {
    scale,
    offsetX: ox === 0 ? 0 : clamp(((src.width / 2 - cx) * k) / ox, -1, 1),
    offsetY: oy === 0 ? 0 : clamp(((src.height / 2 - cy) * k) / oy, -1, 1),
  }
}

/** Shifts the shown window by (dx, dy) source pixels. */
export function moveCrop(frame: Size, src: Size, crop: ThemeCrop, dx: number, dy: number): ThemeCrop {
  const r = cropToSourceRect(frame, src, crop)
  return sourceRectToCrop(frame, src, { ...r, x: r.x + dx, y: r.y + dy })
}

export type CropCorner = 'tl' | 'tr' | 'bl' | 'br'

/** Drags one corner of the window (as it was at the press) to a source point; the opposite corner stays. */
export function resizeCropByCorner(
  frame: Size,
  src: Size,
  start: Rect,
  corner: CropCorner,
  point: { x: number; y: number },
): ThemeCrop {
  const a = frame.width / frame.height
  const anchors: Record<CropCorner, [number, number, number, number]> = {
    br: [start.x, start.y, 1, 1],
    tl: [start.x + start.width, start.y + start.height, -1, -1],
    tr: [start.x, start.y + start.height, 1, -1],
    bl: [start.x + start.width, start.y, -1, 1],
  }
  const [ax, ay, sx, sy] = anchors[corner]
  const wx = (point.x - ax) * sx
  const hy = (point.y - ay) * sy
  const dist = (x: number, y: number) => Math.hypot(x - point.x, y - point.y)
  const byWidth = dist(ax + sx * wx, ay + (sy * wx) / a)
  const byHeight = dist(ax + sx * hy * a, ay + sy * hy)
  let width = byWidth <= byHeight ? wx : hy * a
  if (!Number.isFinite(width) || width <= 0) width = Math.max(wx, hy * a, 0.001)
  const height = width / a
  const x = sx > 0 ? ax : ax - width
  const y = sy > 0 ? ay : ay - height
  return sourceRectToCrop(frame, src, { x, y, width, height })
}

export interface CropEditorLayout {
  stage: Rect
  image: Rect
  /** Source pixels per host pixel's inverse: host = image origin + source x scale. */
  scale: number
}

/** Fits the frame-shaped stage into the host (8 px margin) and the source inside the stage. */
export function cropEditorLayout(host: Size, frame: Size, src: Size): CropEditorLayout {
  const a = frame.width / frame.height
  let sw = Math.max(0, host.width - 16)
  let sh = sw / a
  const maxH = Math.max(0, host.height - 16)
  if (sh > maxH) {
    sh = maxH
    sw = sh * a
  }
  const stage = { x: (host.width - sw) / 2, y: (host.height - sh) / 2, width: sw, height: sh }
  const srcAspect = src.width / src.height
  if (Math.abs(srcAspect - a) < 0.0001) {
    return { stage, image: { ...stage }, scale: sw / src.width }
  }
  const scale = Math.min(sw / src.width, sh / src.height)
  const iw = src.width * scale
  const ih = src.height * scale
  return {
    stage,
    image: { x: stage.x + (sw - iw) / 2, y: stage.y + (sh - ih) / 2, width: iw, height: ih },
    scale,
  }
}

export function hostToSource(layout: CropEditorLayout, x: number, y: number): { x: number; y: number } {
  return { x: (x - layout.image.x) / layout.scale, y: (y - layout.image.y) / layout.scale }
}

/** How near a corner of the crop window a press starts resizing (host pixels, on each axis). */
export const CROP_CORNER_GRAB_PX = 14

/** A source rectangle in host pixels. */
export function sourceRectToHost(layout: CropEditorLayout, r: Rect): Rect {
  return {
    x: layout.image.x + r.x * layout.scale,
    y: layout.image.y + r.y * layout.scale,
    width: r.width * layout.scale,
    height: r.height * layout.scale,
  }
}

export function cropCorners(r: Rect): Record<CropCorner, { x: number; y: number }> {
  return {
    tl: { x: r.x, y: r.y },
    tr: { x: r.x + r.width, y: r.y },
    bl: { x: r.x, y: r.y + r.height },
    br: { x: r.x + r.width, y: r.y + r.height },
  }
}

export type CropPress = { kind: 'resize'; corner: CropCorner } | { kind: 'move' } | null

/** What a press at a host point starts on the crop window drawn at `host`. */
export function cropPressAt(host: Rect, x: number, y: number): CropPress {
  const corners = cropCorners(host)
  for (const corner of ['tl', 'tr', 'bl', 'br'] as const) {
    const c = corners[corner]
    if (Math.abs(x - c.x) <= CROP_CORNER_GRAB_PX && Math.abs(y - c.y) <= CROP_CORNER_GRAB_PX) return { kind: 'resize', corner }
  }
  const inside = x >= host.x && x <= host.x + host.width && y >= host.y && y <= host.y + host.height
  return inside ? { kind: 'move' } : null
}

export function cropCursor(press: CropPress, dragging: CropPress): string {
  if (dragging?.kind === 'move') return 'grabbing'
  if (dragging?.kind === 'resize' || press?.kind === 'resize') return 'nwse-resize'
  return press?.kind === 'move' ? 'grab' : 'default'
}
