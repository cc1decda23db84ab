// @vitest-environment happy-dom
// A drag on the preview redraws from a working copy and commits once on release.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { useWidgetGesture } from './useWidgetGesture'
import { normalizeWidget, type TftWidget } from '../logic/widgets'
import type { WidgetChange } from '../logic/widgetGesture'

describe('useWidgetGesture', () => {
  it('moves a working copy while dragging and commits the end once', async () => {
    const widgets = [normalizeWidget({ id: 'g', dataSource: 'cpu_temp', style: 'gauge-01', x: 0.5, y: 0.5, slotIndex: 0 }) as TftWidget]
    const commits: WidgetChange[] = []
    const selected: (string | null)[] = []
    const drawnX: number[] = []
    let api!: ReturnType<typeof useWidgetGesture>
    const Host = defineComponent(() => {
      api = useWidgetGesture({
        widgets: () => widgets,
        size: () => ({ width: 640, height: 480 }),
        selectedId: () => null,
        interactive: () => true,
        select: (id) => selected.push(id),
        commit: (c) => commits.push(c),
        redraw: () => drawnX.push(api.drawn()[0].x),
      })
      return () =>
        h('canvas', {
          onPointerdown: api.onPointerDown,
          onPointermove: api.onPointerMove,
          onPointerup: api.onPointerUp,
        })
    })
    const w = mount(Host)
    // drawn at half size: client pixels are half the layout pixels
    ;(w.element as HTMLElement).getBoundingClientRect = () => ({ left: 0, top: 0, width: 320, height: 240 }) as DOMRect
    await w.trigger('pointerdown', { button: 0, clientX: 160, clientY: 120, pointerId: 1 })
    expect(selected).toEqual(['g'])
    expect(api.cursor.value).toBe('grabbing')
    await w.trigger('pointermove', { clientX: 100, clientY: 120, pointerId: 1 })
    await w.trigger('pointermove', { clientX: 80, clientY: 120, pointerId: 1 })
    expect(api.drawn()[0].x).toBe(0.25)
    expect(widgets[0].x).toBe(0.5)
    await new Promise((r) => requestAnimationFrame(() => r(null)))
    // two moves in one display frame: one redraw
    expect(drawnX).toEqual([0.25])
    await w.trigger('pointerup', { clientX: 80, clientY: 120, pointerId: 1 })
    expect(commits).toEqual([{ type: 'move', id: 'g', x: 0.25, y: 0.5 }])
    expect(api.drawn()).toBe(widgets)
    w.unmount()
  })
})
