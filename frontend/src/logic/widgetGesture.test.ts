// Pressing, moving and corner-dragging widgets on the editor's preview.
import { describe, expect, it } from 'vitest'
import { applyWidgetChange, dragWidget, isOnCorner, pointerToLayout, pressWidgets, widgetCursor } from './widgetGesture'
import { normalizeWidget, type TftWidget } from './widgets'

const SCREEN = { width: 640, height: 480 }

function widget(over: Record<string, unknown> = {}): TftWidget {
  return normalizeWidget({ id: 'g', dataSource: 'cpu_temp', style: 'gauge-01', x: 0.5, y: 0.5, slotIndex: 0, ...over }) as TftWidget
}

describe('widget gestures', () => {
  it('maps the pointer from the stretched preview into layout pixels', () => {
    expect(pointerToLayout(110, 70, { left: 10, top: 20, width: 320, height: 240 }, SCREEN)).toEqual({ x: 200, y: 100 })
  })

  it.each([
    // the 180 x 180 box of a gauge at (320, 240) has its top-left corner at (230, 150)
    [{ x: 230, y: 150 }, true],
    [{ x: 237, y: 157 }, true], // 9.9 px away
    [{ x: 238, y: 157 }, false],
    [{ x: 410, y: 330 }, true],
    [{ x: 320, y: 150 }, false],
  ])('a press at %j is on a corner: %s', (p, on) => {
    expect(isOnCorner(widget(), SCREEN, p)).toBe(on)
  })

  it.each([
    // scale 1.5: box 270 wide, corner 190.9 px from the centre; twice as far asks for 3, capped at 2
    ['a gauge of scale 1.5 to twice the distance', { scale: 1.5 }, 2, { kind: 'scale', value: 2 }],
    ['a gauge of scale 1.5 to 0.9 of the distance', { scale: 1.5 }, 0.9, { kind: 'scale', value: 1.35 }],
    ['a gauge of scale 0.6 to a third of the distance', { scale: 0.6 }, 1 / 3, { kind: 'scale', value: 0.5 }],
    ['a text of 28 to half the distance', { style: 'text' }, 0.5, { kind: 'fontSize', value: 14 }],
    ['a time of 28 to 1.234 times the distance', { dataSource: 'time' }, 1.234, { kind: 'fontSize', value: 35 }],
    ['a text of 90 to twice the distance', { style: 'text', fontSize: 90 }, 2, { kind: 'fontSize', value: 96 }],
  ])('scaling %s', (_name, over, factor, expected) => {
    const w = widget(over)
    const corner = { x: 320 + (w.style === 'text' || w.dataSource === 'time' ? Math.max(48, w.fontSize * 4.5) : 180 * w.scale) / 2, y: 240 }
    corner.y += w.style === 'text' || w.dataSource === 'time' ? (w.fontSize * 1.4) / 2 : (180 * w.scale) / 2
    const press = pressWidgets([w], SCREEN, corner, 'g')
    expect(press.gesture?.kind).toBe('scale')
    const far = { x: 320 + (corner.x - 320) * factor, y: 240 + (corner.y - 240) * factor }
    expect(dragWidget(press.gesture!, w, SCREEN, far)).toEqual({ type: 'scale', id: 'g', ...expected })
  })

  it('a corner only resizes the selected widget; elsewhere a press selects and moves, or deselects', () => {
    const w = widget()
    expect(pressWidgets([w], SCREEN, { x: 230, y: 150 }, null).gesture?.kind).toBe('move')
    const hit = pressWidgets([w], SCREEN, { x: 300, y: 230 }, 'other')
    expect(hit).toMatchObject({ selectedId: 'g', gesture: { kind: 'move', id: 'g' } })
    const g = hit.gesture as { offsetX: number; offsetY: number }
    expect(g.offsetX).toBeCloseTo(20 / 640, 12)
    expect(g.offsetY).toBeCloseTo(10 / 480, 12)
    expect(pressWidgets([w], SCREEN, { x: 20, y: 20 }, 'g')).toEqual({ selectedId: null, gesture: null })
    expect(pressWidgets([widget({ hidden: true })], SCREEN, { x: 230, y: 150 }, 'g').gesture).toBeNull()
  })

  it('moving keeps the grab point under the pointer and the centre on the screen', () => {
    const w = widget()
    const { gesture } = pressWidgets([w], SCREEN, { x: 300, y: 230 }, null)
    const moved = dragWidget(gesture!, w, SCREEN, { x: 100, y: 130 })
    expect(moved).toMatchObject({ type: 'move', x: expect.closeTo(120 / 640, 12), y: expect.closeTo(140 / 480, 12) })
    const out = dragWidget(gesture!, w, SCREEN, { x: 900, y: -50 })
    expect(out).toMatchObject({ x: 0.95, y: 0.05 })
    const list = applyWidgetChange([w, null], out)
    expect(list[0]).toMatchObject({ x: 0.95, y: 0.05 })
    expect(list[1]).toBeNull()
    expect(applyWidgetChange([w], { type: 'scale', id: 'g', value: 40, kind: 'fontSize' })[0].fontSize).toBe(40)
  })

  it.each([
    [{ x: 230, y: 150 }, 'g', null, 'nwse-resize'],
    [{ x: 230, y: 150 }, null, null, 'grab'],
    [{ x: 300, y: 240 }, 'g', null, 'grab'],
    [{ x: 20, y: 20 }, 'g', null, 'default'],
    [{ x: 20, y: 20 }, 'g', { kind: 'move', id: 'g', offsetX: 0, offsetY: 0 }, 'grabbing'],
    [{ x: 20, y: 20 }, 'g', { kind: 'scale', id: 'g', valueKind: 'scale', startValue: 1, startDistance: 1 }, 'nwse-resize'],
  ] as const)('cursor at %j (selected %s, gesture %j): %s', (p, selected, gesture, cursor) => {
    expect(widgetCursor([widget()], SCREEN, p, selected, gesture)).toBe(cursor)
  })
})
