// Pointer editing of widgets on a preview canvas. A drag changes a working
// copy that the preview draws once per display frame; the change is committed
// once, when the pointer is released, so the owner writes its draft once.
import { onBeforeUnmount, ref } from 'vue'
import type { Size } from '../logic/crop'
import {
  applyWidgetChange,
  dragWidget,
  pointerToLayout,
  pressWidgets,
  widgetCursor,
  type LayoutPoint,
  type WidgetChange,
  type WidgetGesture,
} from '../logic/widgetGesture'
import type { TftWidget } from '../logic/widgets'

export interface WidgetGestureOptions {
  /** The committed widgets (the preview's input). */
  widgets: () => readonly TftWidget[]
  /** The layout size the widgets are placed in. */
  size: () => Size
  selectedId: () => string | null
  interactive: () => boolean
  select: (id: string | null) => void
  /** Called once per gesture, on release, with where it ended. */
  commit: (change: WidgetChange) => void
  /** Draws the overlay from `drawn()`. */
  redraw: () => void
}

export function useWidgetGesture(o: WidgetGestureOptions) {
  const cursor = ref('default')
  let gesture: WidgetGesture | null = null
  let last: WidgetChange | null = null
  let working: TftWidget[] | null = null
  let frame = 0

  /** What the overlay shows: the working copy while dragging, else the committed list. */
  function drawn(): readonly TftWidget[] {
    return working ?? o.widgets()
  }

  function pointOf(e: PointerEvent): LayoutPoint {
    const rect = (e.currentTarget as Element).getBoundingClientRect()
    return pointerToLayout(e.clientX, e.clientY, rect, o.size())
  }

  function scheduleRedraw(): void {
    if (frame !== 0) return
    frame = requestAnimationFrame(() => {
      frame = 0
      o.redraw()
    })
  }

  function onPointerDown(e: PointerEvent): void {
    if (!o.interactive() || e.button !== 0) return
    const p = pointOf(e)
    const press = pressWidgets(o.widgets(), o.size(), p, o.selectedId())
    if (press.selectedId !== o.selectedId()) o.select(press.selectedId)
    gesture = press.gesture
    last = null
    working = null
    if (gesture) (e.currentTarget as Element).setPointerCapture?.(e.pointerId)
    cursor.value = widgetCursor(o.widgets(), o.size(), p, press.selectedId, gesture)
  }

  function onPointerMove(e: PointerEvent): void {
    if (!o.interactive()) return
    const p = pointOf(e)
    if (!gesture) {
      cursor.value = widgetCursor(o.widgets(), o.size(), p, o.selectedId(), null)
      return
    }
    const id = gesture.id
    const w = o.widgets().find((x) => x.id === id)
    if (!w) {
      end(e)
      return
    }
    last = dragWidget(gesture, w, o.size(), p)
    working = applyWidgetChange(o.widgets(), last)
    scheduleRedraw()
  }

  function end(e: PointerEvent): void {
    if (!gesture) return
    const change = last
    gesture = null
    last = null
    working = null
    const target = e.currentTarget as Element | null
    if (target?.hasPointerCapture?.(e.pointerId)) target.releasePointerCapture(e.pointerId)
    cursor.value = target ? widgetCursor(o.widgets(), o.size(), pointOf(e), o.selectedId(), null) : 'default'
    if (change) o.commit(change)
    scheduleRedraw()
  }

  onBeforeUnmount(() => {
    if (frame !== 0) cancelAnimationFrame(frame)
    frame = 0
  })

  return { cursor, drawn, onPointerDown, onPointerMove, onPointerUp: end, onPointerCancel: end }
}
