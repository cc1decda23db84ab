// Moving and resizing widgets with the pointer on the theme editor's preview.
// Points are in layout pixels; a gesture starts on a press, changes a working
// copy while the pointer moves and is committed once when it is released.
import type { Size } from './crop'
import {
  clampWidgetFontSize,
  clampWidgetPosition,
  clampWidgetScale,
  visibleWidgets,
  widgetAt,
  widgetHitBox,
  widgetKind,
  type TftWidget,
} from './widgets'

/** How near a corner of the selected widget's box a press starts resizing (layout pixels). */
export const CORNER_GRAB_PX = 10

export interface LayoutPoint {
  x: number
  y: number
}

export type WidgetGesture =
  | { kind: 'move'; id: string; offsetX: number; offsetY: number }
  | { kind: 'scale'; id: string; valueKind: 'scale' | 'fontSize'; startValue: number; startDistance: number }

export type WidgetChange =
  | { type: 'move'; id: string; x: number; y: number }
  | { type: 'scale'; id: string; value: number; kind: 'scale' | 'fontSize' }

/** A pointer position over the drawn preview in layout pixels. */
export function pointerToLayout(
  clientX: number,
  clientY: number,
  rect: { left: number; top: number; width: number; height: number },
  size: Size,
): LayoutPoint {
  const fx = rect.width > 0 ? (clientX - rect.left) / rect.width : 0
  const fy = rect.height > 0 ? (clientY - rect.top) / rect.height : 0
  return { x: fx * size.width, y: fy * size.height }
}

function selectedVisible(widgets: readonly TftWidget[], id: string | null): TftWidget | null {
  if (id === null) return null
  return visibleWidgets(widgets).find((w) => w.id === id) ?? null
}

export function isOnCorner(w: TftWidget, size: Size, p: LayoutPoint): boolean {
  const b = widgetHitBox(w, size)
  return [
    [b.x, b.y],
    [b.x + b.width, b.y],
    [b.x, b.y + b.height],
    [b.x + b.width, b.y + b.height],
  ].some(([x, y]) => Math.hypot(p.x - x, p.y - y) <= CORNER_GRAB_PX)
}

/** A press: on a corner of the selected widget it resizes, on a widget it selects and moves, elsewhere it deselects. */
export function pressWidgets(
  widgets: readonly TftWidget[],
  size: Size,
  p: LayoutPoint,
  selectedId: string | null,
): { selectedId: string | null; gesture: WidgetGesture | null } {
  const selected = selectedVisible(widgets, selectedId)
  if (selected && isOnCorner(selected, size, p)) {
    const byFont = widgetKind(selected) === 'text' || widgetKind(selected) === 'time'
    const distance = Math.hypot(p.x - selected.x * size.width, p.y - selected.y * size.height)
    return {
      selectedId: selected.id,
      gesture: {
        kind: 'scale',
        id: selected.id,
        valueKind: byFont ? 'fontSize' : 'scale',
        startValue: byFont ? selected.fontSize : selected.scale,
        startDistance: distance === 0 ? 1 : distance,
      },
    }
  }
  const hit = widgetAt(widgets, size, p.x, p.y)
  if (!hit) return { selectedId: null, gesture: null }
  // The widget keeps where it was grabbed, so it does not jump under the pointer.
  return {
    selectedId: hit.id,
    gesture: { kind: 'move', id: hit.id, offsetX: hit.x - p.x / size.width, offsetY: hit.y - p.y / size.height },
  }
}

/** Where the gesture has brought its widget with the pointer at p; the centre stays within 0.05..0.95. */
export function dragWidget(g: WidgetGesture, w: TftWidget, size: Size, p: LayoutPoint): WidgetChange {
  if (g.kind === 'move') {
    return {
      type: 'move',
      id: g.id,
      x: clampWidgetPosition(p.x / size.width + g.offsetX),
      y: clampWidgetPosition(p.y / size.height + g.offsetY),
    }
  }
  const distance = Math.hypot(p.x - w.x * size.width, p.y - w.y * size.height)
  const raw = (g.startValue * distance) / g.startDistance
  const value = g.valueKind === 'scale' ? clampWidgetScale(raw) : clampWidgetFontSize(raw)
  return { type: 'scale', id: g.id, value, kind: g.valueKind }
}

export function applyWidgetChange<T extends TftWidget | null>(widgets: readonly T[], c: WidgetChange): T[] {
  return widgets.map((w) => {
    if (!w || w.id !== c.id) return w
    if (c.type === 'move') return { ...w, x: c.x, y: c.y }
    return c.kind === 'scale' ? { ...w, scale: c.value } : { ...w, fontSize: c.value }
  })
}

export function widgetCursor(
  widgets: readonly TftWidget[],
  size: Size,
  p: LayoutPoint,
  selectedId: string | null,
  gesture: WidgetGesture | null,
): string {
  if (gesture?.kind === 'scale') return 'nwse-resize'
  if (gesture?.kind === 'move') return 'grabbing'
  const selected = selectedVisible(widgets, selectedId)
  if (selected && isOnCorner(selected, size, p)) return 'nwse-resize'
  return widgetAt(widgets, size, p.x, p.y) ? 'grab' : 'default'
}
