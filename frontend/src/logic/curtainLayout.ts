// Where each port's LEDs sit on the 25 x 25 curtain grid, and which colours
// they get: one colour per two LEDs, taken at the centres of the group's
// cells, first cell first (or last first in reverse order).
import { colourAt, CURTAIN_CELL, CURTAIN_GRID, CURTAIN_SIZE, type EffectFrame } from './curtainEffects'

export type Placement = 'vertical' | 'horizontal'
export type LedOrder = 'forward' | 'reverse'

export interface GroupLayout {
  groupCols: number
  groupRows: number
  /** Colours sent: one per two LEDs, at most 120. */
  drawCount: number
}

const MAX_COLOURS = 120
const clampGrid = (v: number) => Math.min(CURTAIN_GRID, Math.max(1, v))

export function groupLayout(ledCount: number, placement: Placement): GroupLayout {
  const vertical = placement !== 'horizontal'
  const shaped = (long: number, short: number, drawCount: number): GroupLayout =>
    vertical
      ? { groupCols: clampGrid(short), groupRows: clampGrid(long), drawCount }
      : { groupCols: clampGrid(long), groupRows: clampGrid(short), drawCount }
  if (!(ledCount > 0)) return { groupCols: 1, groupRows: 1, drawCount: 0 }
  if (ledCount === 108) return shaped(14, 4, 54)
  if (ledCount === 120) return shaped(10, 6, 60)
  const d = Math.min(MAX_COLOURS, Math.ceil(ledCount / 2))
  let long = Math.max(2, Math.ceil(d / 2))
  let short = 2
  if (long > CURTAIN_GRID) {
    long = CURTAIN_GRID
    short = Math.min(CURTAIN_GRID, Math.ceil(d / CURTAIN_GRID))
  }
  return shaped(long, short, d)
}

/** What a port's group needs of its configuration. */
export interface PortPlacement {
  ledCount: number
  x?: number
  y?: number
  placement: Placement
  order: LedOrder
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

/** Grid position of a port's group: the stored one kept inside the grid, or a default by port index. */
export function groupPosition(index: number, layout: GroupLayout, port: Pick<PortPlacement, 'x' | 'y'>): { x: number; y: number } {
  const maxX = CURTAIN_GRID - layout.groupCols
  const maxY = CURTAIN_GRID - layout.groupRows
  const x = isNum(port.x) ? port.x : Math.floor(maxX / 2) + (index % 3) * 2
  const y = isNum(port.y) ? port.y : Math.floor(maxY / 2) + Math.floor(index / 3) * 2
  return { x: Math.min(maxX, Math.max(0, x)), y: Math.min(maxY, Math.max(0, y)) }
}

export interface GroupRect {
  port: number
  x: number
  y: number
  w: number
  h: number
  layout: GroupLayout
  order: LedOrder
}

export function groupRect(port: number, layout: GroupLayout, pos: { x: number; y: number }, order: LedOrder): GroupRect {
  return {
    port,
    x: pos.x * CURTAIN_CELL,
    y: pos.y * CURTAIN_CELL,
    w: layout.groupCols * CURTAIN_CELL,
    h: layout.groupRows * CURTAIN_CELL,
    layout,
    order,
  }
}

/** The colour bytes of a group (3 per colour), sampled from the effect at its cells' centres. */
export function sampleGroup(frame: EffectFrame, g: GroupRect, out?: Uint8Array): Uint8Array {
  const { groupCols: cols, groupRows: rows, drawCount: n } = g.layout
  const bytes = out && out.length === n * 3 ? out : new Uint8Array(n * 3)
  const cw = g.w / cols
  const ch = g.h / rows
  const maxX = frame.w - 1
  const maxY = frame.h - 1
  for (let e = 0; e < n; e++) {
    const r = g.order === 'reverse' ? n - 1 - e : e
    const row = Math.floor(r / cols)
    const col = r % cols
    const x = Math.min(maxX, Math.max(0, g.x + (col + 0.5) * cw))
    const y = Math.min(maxY, Math.max(0, g.y + (row + 0.5) * ch))
    colourAt(frame, x, y, bytes, 3 * e)
  }
  return bytes
}

/** The group the point is in (the last drawn wins where they overlap). */
export function groupAt(rects: readonly GroupRect[], px: number, py: number): GroupRect | null {
  for (let i = rects.length - 1; i >= 0; i--) {
    const r = rects[i]
    if (px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h) return r
  }
  return null
}

/** Snaps a dragged group's top-left (canvas pixels) to the nearest cell inside the grid. */
export function snapToGrid(left: number, top: number, g: Pick<GroupRect, 'w' | 'h'>): { x: number; y: number } {
  const maxX = CURTAIN_GRID - Math.round(g.w / CURTAIN_CELL)
  const maxY = CURTAIN_GRID - Math.round(g.h / CURTAIN_CELL)
  const l = Math.min(CURTAIN_SIZE - g.w, Math.max(0, left))
  const t = Math.min(CURTAIN_SIZE - g.h, Math.max(0, top))
  return {
    x: Math.min(maxX, Math.max(0, Math.round(l / CURTAIN_CELL))),
    y: Math.min(maxY, Math.max(0, Math.round(t / CURTAIN_CELL))),
  }
}
