// Drawing of every widget style, pixel for pixel, on any 2D context: the
// device preview's overlay, the frames of the background sender, the patches
// laid over a clip, the editor's preview and the style pickers all come from
// here, so what the user picks is what the screen shows.
import { colord } from 'colord'
import { rotatedFrame, type Rect, type Size } from './crop'
import {
  WIDGET_ACTIVE_DEFAULT,
  WIDGET_COLOR_DEFAULT,
  WIDGET_INACTIVE_DEFAULT,
  WIDGET_SOURCE_TABLE,
  WIDGET_STYLE_TABLE,
  litSegments,
  visibleWidgets,
  widgetHitBox,
  widgetMaxValue,
  widgetPatchBox,
  widgetRatio,
  widgetReadings,
  widgetTimeText,
  widgetValueOf,
  type TftWidget,
  type WidgetHardware,
  type WidgetPatchDto,
  type WidgetReadings,
  type WidgetStyleId,
} from './widgets'

/** What the drawing needs of a canvas context; both on-screen and off-screen contexts have it. */
export type WidgetCanvasContext = Pick<
  CanvasRenderingContext2D,
  | 'save'
  | 'restore'
  | 'translate'
  | 'rotate'
  | 'scale'
  | 'beginPath'
  | 'closePath'
  | 'moveTo'
  | 'lineTo'
  | 'arc'
  | 'arcTo'
  | 'fill'
  | 'stroke'
  | 'fillRect'
  | 'strokeRect'
  | 'clearRect'
  | 'setLineDash'
  | 'measureText'
  | 'fillText'
  | 'createLinearGradient'
  | 'createRadialGradient'
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'font'
  | 'textAlign'
  | 'textBaseline'
  | 'shadowColor'
  | 'shadowBlur'
  | 'shadowOffsetX'
  | 'shadowOffsetY'
>

export type PatchContext = WidgetCanvasContext & Pick<CanvasRenderingContext2D, 'getImageData'>

// ---- colours ----

interface Rgba {
  r: number
  g: number
  b: number
  a: number
}

const parsed = new Map<string, Rgba>()

function rgbaOf(color: string): Rgba {
  let c = parsed.get(color)
  if (!c) {
    const p = colord(color)
    c = p.isValid() ? p.toRgb() : { r: 0, g: 0, b: 0, a: 1 }
    // Widget colours are few; a bound only guards against a caller feeding many.
    if (parsed.size > 512) parsed.clear()
    parsed.set(color, c)
  }
  return c
}

const channel = (v: number) => Math.min(255, Math.max(0, Math.round(v)))
const alphaText = (a: number) => String(Math.round(Math.min(1, Math.max(0, a)) * 1000) / 1000)

function cssOf(c: Rgba): string {
  return `rgba(${channel(c.r)}, ${channel(c.g)}, ${channel(c.b)}, ${alphaText(c.a)})`
}

/** The colour with its alpha multiplied by f. */
export function alphaTimes(color: string, f: number): string {
  const c = rgbaOf(color)
  return cssOf({ ...c, a: c.a * f })
}

/** The colour with red, green and blue multiplied by f, alpha kept. */
export function rgbTimes(color: string, f: number): string {
  const c = rgbaOf(color)
  return cssOf({ r: c.r * f, g: c.g * f, b: c.b * f, a: c.a })
}

/** a at t = 0, b at t = 1, all four channels. */
export function mixColors(a: string, b: string, t: number): string {
  const x = rgbaOf(a)
  const y = rgbaOf(b)
  const m = (p: number, q: number) => p + (q - p) * t
  return cssOf({ r: m(x.r, y.r), g: m(x.g, y.g), b: m(x.b, y.b), a: m(x.a, y.a) })
}

export function whiteWithAlphaOf(color: string): string {
  return cssOf({ r: 255, g: 255, b: 255, a: rgbaOf(color).a })
}

// ---- text ----

export const WIDGET_FONT_FAMILY = '"Segoe UI", "PingFang SC", "Microsoft YaHei", "Noto Sans SC", sans-serif'
const GLOW = '#ffffff'

export function widgetFont(size: number, weight = '600'): string {
  return `${weight} ${Math.max(1, Math.round(size))}px ${WIDGET_FONT_FAMILY}`
}

export interface WidgetTextOptions {
  size: number
  color: string
  weight?: string
  align?: CanvasTextAlign
  /** A glow in this colour, or in the text colour for true. */
  glow?: string | boolean
}

export function drawWidgetText(ctx: WidgetCanvasContext, text: string, x: number, y: number, o: WidgetTextOptions): void {
  const size = Math.max(1, Math.round(o.size))
  ctx.save()
  ctx.font = widgetFont(size, o.weight)
  ctx.textBaseline = 'middle'
  ctx.textAlign = o.align ?? 'center'
  ctx.fillStyle = o.color
  if (o.glow) {
    ctx.shadowColor = o.glow === true ? o.color : o.glow
    ctx.shadowBlur = Math.max(4, size * 0.35)
    ctx.shadowOffsetX = 0
    ctx.shadowOffsetY = 0
  }
  ctx.fillText(text, x, y)
  ctx.restore()
}

/** The largest size from `size` down to `minSize` at which the bold text fits the width. */
export function fittedTextSize(ctx: WidgetCanvasContext, text: string, maxWidth: number, size: number, minSize: number): number {
  let s = Math.max(1, Math.round(size))
  ctx.save()
  for (;;) {
    ctx.font = widgetFont(s, '700')
    if (s <= minSize || Math.ceil(ctx.measureText(text).width) <= maxWidth) break
    s--
  }
  ctx.restore()
  return s
}

export function drawFittedText(
  ctx: WidgetCanvasContext,
  text: string,
  x: number,
  y: number,
  maxWidth: number,
  size: number,
  minSize: number,
  color: string,
): number {
  const s = fittedTextSize(ctx, text, maxWidth, size, minSize)
  drawWidgetText(ctx, text, x, y, { size: s, color, weight: '700', glow: GLOW })
  return s
}

export function drawLabelText(
  ctx: WidgetCanvasContext,
  text: string,
  x: number,
  y: number,
  size: number,
  color = '#ffffff',
  align: CanvasTextAlign = 'center',
): void {
  drawWidgetText(ctx, text, x, y, { size: Math.max(8, Math.round(size)), color, weight: '500', align })
}

// ---- the styles ----

/** What one drawing of a gauge or progress style shows. */
export interface WidgetPaint {
  text: string
  ratio: number
  /** Empty for none. */
  label: string
  active: string
  inactive: string
  textColor: string
}

type Painter = (ctx: WidgetCanvasContext, cx: number, cy: number, p: WidgetPaint) => void
const TAU = Math.PI * 2

function ringSegment(ctx: WidgetCanvasContext, cx: number, cy: number, outer: number, inner: number, a0: number, a1: number): void {
  ctx.beginPath()
  ctx.arc(cx, cy, outer, a0, a1)
  ctx.arc(cx, cy, inner, a1, a0, true)
  ctx.closePath()
}

function strokeCircle(ctx: WidgetCanvasContext, cx: number, cy: number, r: number, color: string, width: number): void {
  ctx.beginPath()
  ctx.arc(cx, cy, r, 0, TAU)
  ctx.strokeStyle = color
  ctx.lineWidth = width
  ctx.stroke()
}

function polygon(ctx: WidgetCanvasContext, points: readonly (readonly [number, number])[]): void {
  ctx.beginPath()
  points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)))
  ctx.closePath()
}

function roundRectPath(ctx: WidgetCanvasContext, x: number, y: number, w: number, h: number, radius: number): void {
  const r = Math.max(0, Math.min(radius, w / 2, h / 2))
  ctx.beginPath()
  ctx.moveTo(x + r, y)
  ctx.lineTo(x + w - r, y)
  ctx.arcTo(x + w, y, x + w, y + r, r)
  ctx.lineTo(x + w, y + h - r)
  ctx.arcTo(x + w, y + h, x + w - r, y + h, r)
  ctx.lineTo(x + r, y + h)
  ctx.arcTo(x, y + h, x, y + h - r, r)
  ctx.lineTo(x, y + r)
  ctx.arcTo(x, y, x + r, y, r)
  ctx.closePath()
}

/** Fills the current path as a lit segment (active colour, glowing) or an unlit one. */
function fillSegment(ctx: WidgetCanvasContext, p: WidgetPaint, lit: boolean, glow: number): void {
  ctx.shadowColor = lit ? p.active : 'rgba(0, 0, 0, 0)'
  ctx.shadowBlur = lit ? glow : 0
  ctx.shadowOffsetX = 0
  ctx.shadowOffsetY = 0
  ctx.fillStyle = lit ? p.active : p.inactive
  ctx.fill()
}

const GAUGE_R = 80

const gauge01: Painter = (ctx, cx, cy, p) => {
  const n = WIDGET_STYLE_TABLE['gauge-01'].segmentCount
  const gap = 0.12
  const seg = (TAU - n * gap) / n
  const lit = litSegments(p.ratio, n)
  for (let k = 0; k < n; k++) {
    const a0 = -Math.PI / 2 + k * (seg + gap)
    ringSegment(ctx, cx, cy, GAUGE_R, 57.6, a0, a0 + seg)
    ctx.fillStyle = k < lit ? p.active : p.inactive
    ctx.fill()
  }
  strokeCircle(ctx, cx, cy, 53.6, alphaTimes(p.active, 0.45), 1.2)
  drawFittedText(ctx, p.text, cx, cy - 6.4, 83.52, 33, 14, p.textColor)
  if (p.label) drawLabelText(ctx, p.label, cx, cy + 22.4, 14)
}

const gauge02: Painter = (ctx, cx, cy, p) => {
  strokeCircle(ctx, cx, cy, GAUGE_R, p.active, 1.5)
  strokeCircle(ctx, cx, cy, 75.6, alphaTimes(p.active, 0.55), 1)
  const n = WIDGET_STYLE_TABLE['gauge-02'].segmentCount
  const gap = 0.028
  const seg = (TAU - n * gap) / n
  const lit = litSegments(p.ratio, n)
  ctx.save()
  for (let k = 0; k < n; k++) {
    const a0 = -Math.PI / 2 + k * (seg + gap)
    ringSegment(ctx, cx, cy, 73.6, 57.6, a0, a0 + seg)
    fillSegment(ctx, p, k < lit, 8)
  }
  ctx.restore()
  ctx.save()
  ctx.setLineDash([2.2, 3.2])
  strokeCircle(ctx, cx, cy, 49.6, 'rgba(255, 255, 255, 0.35)', 1)
  ctx.restore()
  polygon(ctx, [
    [cx - 84, cy],
    [cx - 74, cy - 5],
    [cx - 74, cy + 5],
  ])
  ctx.fillStyle = p.active
  ctx.fill()
  const glow = ctx.createRadialGradient(cx, cy, 4, cx, cy, 44.64)
  glow.addColorStop(0, alphaTimes(p.active, 0.28))
  glow.addColorStop(1, alphaTimes(p.active, 0))
  ctx.beginPath()
  ctx.arc(cx, cy, 44.64, 0, TAU)
  ctx.fillStyle = glow
  ctx.fill()
  drawFittedText(ctx, p.text, cx, p.label ? cy - 3.2 : cy, 74.4, 30, 14, p.textColor)
  if (p.label) drawLabelText(ctx, p.label, cx, cy + 20.8, 12)
}

const gauge05: Painter = (ctx, cx, cy, p) => {
  const top = cy - 94
  const trackTop = top + 30
  const trackBottom = top + 188 - (p.label ? 24 : 6)
  const h = Math.max(24, trackBottom - trackTop)
  roundRectPath(ctx, cx - 18, top + 25, 36, h + 10, 12)
  ctx.fillStyle = alphaTimes(p.inactive, 0.45)
  ctx.fill()
  ctx.strokeStyle = p.active
  ctx.lineWidth = 1.6
  ctx.stroke()
  const n = WIDGET_STYLE_TABLE['gauge-05'].segmentCount
  const cellH = Math.max(1, (h - 53) / n)
  const lit = litSegments(p.ratio, n)
  ctx.save()
  for (let k = 0; k < n; k++) {
    roundRectPath(ctx, cx - 9, top + 34 + k * (cellH + 3), 18, cellH, 1.5)
    // Cells fill from the bottom.
    fillSegment(ctx, p, n - 1 - k < lit, 6)
  }
  ctx.restore()
  drawFittedText(ctx, p.text, cx, top + 13, 92, 16, 10, p.textColor)
  if (p.label) drawLabelText(ctx, p.label, cx, top + 180, 12)
}

const BAR_W = 320

const progress01: Painter = (ctx, cx, cy, p) => {
  const L = cx - BAR_W / 2
  const B = cy - 14
  if (p.label) drawLabelText(ctx, p.label, L, B - 12, 12, p.textColor, 'left')
  ctx.strokeStyle = p.active
  ctx.lineWidth = 1.5
  polygon(ctx, [
    [L + 8, B],
    [L + 320, B],
    [L + 320, B + 32],
    [L + 312, B + 40],
    [L, B + 40],
    [L, B + 8],
  ])
  ctx.stroke()
  for (const mark of [
    [
      [L, B + 8],
      [L, B],
      [L + 8, B],
    ],
    [
      [L + 312, B + 40],
      [L + 320, B + 40],
      [L + 320, B + 32],
    ],
  ] as const) {
    ctx.beginPath()
    mark.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)))
    ctx.stroke()
  }
  ctx.fillStyle = alphaTimes(p.inactive, 0.55)
  ctx.fillRect(L + 2, B + 2, 316, 36)
  const n = WIDGET_STYLE_TABLE['progress-01'].segmentCount
  const w = (248 - 39) / n
  const lit = litSegments(p.ratio, n)
  ctx.save()
  for (let k = 0; k < n; k++) {
    const x = L + 10 + k * (w + 3)
    const y = B + 7
    polygon(ctx, [
      [x, y],
      [x + 0.62 * w, y],
      [x + w, y + 13],
      [x + 0.62 * w, y + 26],
      [x, y + 26],
      [x + 0.38 * w, y + 13],
    ])
    fillSegment(ctx, p, k < lit, 6)
  }
  ctx.restore()
  drawWidgetText(ctx, p.text, L + 310, B + 20, { size: 16, weight: '700', color: p.textColor, align: 'right' })
}

const progress02: Painter = (ctx, cx, cy, p) => {
  const L = cx - BAR_W / 2
  const B = cy - 14
  drawWidgetText(ctx, p.text, L, B - 14, { size: 15, weight: '700', color: p.textColor, align: 'left', glow: GLOW })
  const line = ctx.createLinearGradient(L, B - 4, L + 48, B - 4)
  line.addColorStop(0, rgbTimes(p.active, 0.55))
  line.addColorStop(1, p.active)
  ctx.beginPath()
  ctx.moveTo(L, B - 4)
  ctx.lineTo(L + 56, B - 4)
  ctx.strokeStyle = line
  ctx.lineWidth = 1.2
  ctx.stroke()
  if (p.label) drawLabelText(ctx, p.label, L + 64, B - 14, 12, rgbTimes(p.textColor, 0.75), 'left')
  const n = WIDGET_STYLE_TABLE['progress-02'].segmentCount
  const w = (BAR_W - 10 - 57) / n
  const lit = litSegments(p.ratio, n)
  const from = rgbTimes(p.active, 0.85)
  const to = mixColors(p.active, '#7CF7FF', 0.45)
  for (let k = 0; k < n; k++) {
    const x = L + k * (w + 3)
    polygon(ctx, [
      [x + 10, B + 2],
      [x + w + 10, B + 2],
      [x + w, B + 38],
      [x, B + 38],
    ])
    ctx.fillStyle = k < lit ? mixColors(from, to, k / (n - 1)) : p.inactive
    ctx.fill()
  }
}

const PAINTERS: Readonly<Record<WidgetStyleId, Painter>> = {
  'gauge-01': gauge01,
  'gauge-02': gauge02,
  'gauge-05': gauge05,
  'progress-01': progress01,
  'progress-02': progress02,
}

/** One gauge or progress style at (cx, cy), scaled about its centre. */
export function paintWidgetStyle(
  ctx: WidgetCanvasContext,
  style: WidgetStyleId,
  cx: number,
  cy: number,
  paint: WidgetPaint,
  scale = 1,
): void {
  ctx.save()
  if (scale !== 1) {
    ctx.translate(cx, cy)
    ctx.scale(scale, scale)
    ctx.translate(-cx, -cy)
  }
  PAINTERS[style](ctx, cx, cy, paint)
  ctx.restore()
}

/** The colours and label a widget of this style and source is drawn with. */
export function widgetPaintOf(
  w: Pick<TftWidget, 'dataSource' | 'style' | 'activeColor' | 'inactiveColor' | 'color'>,
  text: string,
  ratio: number,
): WidgetPaint {
  const active = w.activeColor || w.color || WIDGET_ACTIVE_DEFAULT
  const category = w.style === 'text' ? 'text' : WIDGET_STYLE_TABLE[w.style].category
  const row = WIDGET_SOURCE_TABLE[w.dataSource]
  return {
    text,
    ratio,
    label: category === 'progress' ? row.progressLabel : row.gaugeLabel,
    active,
    inactive: w.inactiveColor || WIDGET_INACTIVE_DEFAULT,
    textColor: category === 'progress' ? active : whiteWithAlphaOf(active),
  }
}

/** A sensor widget (not the time) at its place in a layout of `size`. */
export function drawWidget(ctx: WidgetCanvasContext, size: Size, w: TftWidget, readings: WidgetReadings, now: Date): void {
  const cx = w.x * size.width
  const cy = w.y * size.height
  const value = widgetValueOf(w.dataSource, readings, now)
  if (w.style === 'text') {
    drawWidgetText(ctx, value.text, cx, cy, { size: w.fontSize, weight: '700', color: w.color || WIDGET_COLOR_DEFAULT })
    return
  }
  const ratio = widgetRatio(value.number, widgetMaxValue(w))
  paintWidgetStyle(ctx, w.style, cx, cy, widgetPaintOf(w, value.text, ratio), w.scale)
}

export function drawTimeWidget(ctx: WidgetCanvasContext, size: Size, w: TftWidget, now: Date): void {
  drawWidgetText(ctx, widgetTimeText(now), w.x * size.width, w.y * size.height, {
    size: w.fontSize,
    weight: '700',
    color: w.color || WIDGET_COLOR_DEFAULT,
    glow: GLOW,
  })
}

// ---- placement on the screen ----

/** 90, 180 or 270; any other rotation draws unturned. */
function quarterTurns(rotation: number): 0 | 90 | 180 | 270 {
  return rotation === 90 || rotation === 180 || rotation === 270 ? rotation : 0
}

export interface WidgetDrawOptions {
  /** Draw at the size given without turning (the preview's overlay and the patches). */
  layoutOnly?: boolean
  now?: Date
}

/**
 * Runs `draw` with the layout it should place widgets in. Turned screens get
 * the turned frame (width and height swapped at 90 and 270) rotated about
 * the screen's centre, the way their background is drawn and the way the back
 * end turns a clip with its patches, so every widget stays on the screen.
 */
function inLayout(ctx: WidgetCanvasContext, size: Size, rotation: number, layoutOnly: boolean, draw: (layout: Size) => void): void {
  const turn = layoutOnly ? 0 : quarterTurns(rotation)
  if (turn === 0) {
    draw(size)
    return
  }
  const layout = rotatedFrame(size, turn)
  ctx.save()
  ctx.translate(size.width / 2, size.height / 2)
  ctx.rotate((turn * Math.PI) / 180)
  ctx.translate(-layout.width / 2, -layout.height / 2)
  draw(layout)
  ctx.restore()
}

/** The visible sensor widgets; time widgets are drawn by drawTimeWidgets. */
export function drawWidgets(
  ctx: WidgetCanvasContext,
  size: Size,
  rotation: number,
  widgets: readonly TftWidget[],
  hw: WidgetHardware,
  options: WidgetDrawOptions = {},
): void {
  const list = visibleWidgets(widgets).filter((w) => w.dataSource !== 'time')
  if (list.length === 0) return
  const readings = widgetReadings(hw)
  const now = options.now ?? new Date()
  inLayout(ctx, size, rotation, options.layoutOnly === true, (layout) => {
    for (const w of list) drawWidget(ctx, layout, w, readings, now)
  })
}

export function drawTimeWidgets(
  ctx: WidgetCanvasContext,
  size: Size,
  rotation: number,
  widgets: readonly TftWidget[],
  options: WidgetDrawOptions = {},
): void {
  const list = visibleWidgets(widgets).filter((w) => w.dataSource === 'time')
  if (list.length === 0) return
  const now = options.now ?? new Date()
  inLayout(ctx, size, rotation, options.layoutOnly === true, (layout) => {
    for (const w of list) drawTimeWidget(ctx, layout, w, now)
  })
}

export const SELECTION_COLOR = 'rgba(168, 85, 247, 0.95)'
export const SELECTION_HANDLE_COLOR = 'rgba(139, 44, 245, 1)'
const HANDLE = 7

/** The selected widget's box: dashed, one pixel outside, with a square on each corner. */
export function drawWidgetSelection(ctx: WidgetCanvasContext, size: Size, w: TftWidget): void {
  const b = widgetHitBox(w, size)
  const x = b.x - 1
  const y = b.y - 1
  const width = b.width + 2
  const height = b.height + 2
  ctx.save()
  ctx.setLineDash([6, 4])
  ctx.lineWidth = 2
  ctx.strokeStyle = SELECTION_COLOR
  ctx.strokeRect(x, y, width, height)
  ctx.setLineDash([])
  ctx.lineWidth = 1.5
  ctx.strokeStyle = SELECTION_HANDLE_COLOR
  ctx.fillStyle = '#ffffff'
  for (const [px, py] of [
    [x, y],
    [x + width, y],
    [x, y + height],
    [x + width, y + height],
  ]) {
    ctx.fillRect(px - HANDLE / 2, py - HANDLE / 2, HANDLE, HANDLE)
    ctx.strokeRect(px - HANDLE / 2, py - HANDLE / 2, HANDLE, HANDLE)
  }
  ctx.restore()
}

// ---- patches for a clip the back end plays ----

export type PatchContextFactory = (width: number, height: number) => PatchContext | null

let spare: { width: number; height: number; ctx: PatchContext } | null = null

/** An off-screen context of that size (one kept for reuse: patches are cut every quarter second). */
export function createPatchContext(width: number, height: number): PatchContext | null {
  if (spare && spare.width === width && spare.height === height) return spare.ctx
  let ctx: PatchContext | null = null
  if (typeof OffscreenCanvas !== 'undefined') {
    ctx = new OffscreenCanvas(width, height).getContext('2d', { willReadFrequently: true })
  } else if (typeof document !== 'undefined') {
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    ctx = canvas.getContext('2d', { willReadFrequently: true })
  }
  spare = ctx ? { width, height, ctx } : null
  return ctx
}

export interface WidgetPatchOptions {
  createContext?: PatchContextFactory
  now?: Date
}

/**
 * The visible widgets cut into patches for the back end's overlay. The
 * overlay is the clip's picture before the back end turns it, so at 90 and
 * 270 degrees the widgets are laid out in the swapped size, as the turned
 * screen shows them.
 */
export function buildWidgetPatches(
  size: Size,
  rotation: number,
  widgets: readonly TftWidget[],
  hw: WidgetHardware,
  options: WidgetPatchOptions = {},
): WidgetPatchDto[] {
  const list = visibleWidgets(widgets)
  if (list.length === 0) return []
  const frame = rotatedFrame(size, quarterTurns(rotation))
  const canvas = { width: Math.max(1, Math.round(frame.width)), height: Math.max(1, Math.round(frame.height)) }
  const ctx = (options.createContext ?? createPatchContext)(canvas.width, canvas.height)
  if (!ctx) throw new Error('no 2D canvas for widget patches')
  const now = options.now ?? new Date()
  ctx.clearRect(0, 0, canvas.width, canvas.height)
  drawWidgets(ctx, canvas, 0, list, hw, { layoutOnly: true, now })
  drawTimeWidgets(ctx, canvas, 0, list, { layoutOnly: true, now })
  return list.map((w) => {
    const box: Rect = widgetPatchBox(w, canvas)
    const data = ctx.getImageData(box.x, box.y, box.width, box.height).data
    return { ...box, rgba: new Uint8Array(data.buffer, data.byteOffset, data.byteLength) }
  })
}

