// What each style draws, where the widgets land at each rotation, and the patches.
import { describe, expect, it } from 'vitest'
import { normaliseHardwareData } from './hardwareData'
import { recordingContext, type DrawCall } from './recordingContext'
import {
  alphaTimes,
  buildWidgetPatches,
  drawFittedText,
  drawTimeWidgets,
  drawWidgetSelection,
  drawWidgets,
  mixColors,
  paintWidgetStyle,
  rgbTimes,
  whiteWithAlphaOf,
  type WidgetPaint,
} from './widgetDraw'
import { normalizeWidget, type TftWidget, type WidgetHardware } from './widgets'

const SCREEN = { width: 640, height: 480 }
const NOW = new Date(2026, 0, 2, 9, 5, 3)

function hw(cpu: Record<string, number> = {}): WidgetHardware {
  return {
    snapshot: normaliseHardwareData({ dashboard: { cpu: { temperature: 64, usage: 0, ...cpu } } }),
    selections: {
      cpu: { usage: '', power: '', temperature: '', fan: '', frequency: '' },
      gpu: { usage: '', power: '', temperature: '', fan: '' },
    },
  }
}

function widget(over: Record<string, unknown> = {}): TftWidget {
  return normalizeWidget({ id: 'w', dataSource: 'cpu_temp', style: 'gauge-01', x: 0.5, y: 0.5, ...over }) as TftWidget
}

function draw(w: TftWidget, data = hw()) {
  const ctx = recordingContext()
  drawWidgets(ctx, SCREEN, 0, [w], data, { now: NOW })
  expect(ctx.depth).toBe(0)
  return ctx
}

/** Fills whose path starts with an arc of this outer radius: the ring segments. */
const segments = (calls: DrawCall[], outer: number) =>
  calls.filter((c) => c.op === 'fill' && c.path[0]?.op === 'arc' && c.path[0].args[2] === outer && c.path.length === 2)

describe('gauges', () => {
  it('gauge-01 at 64 of 100: 12 segments from the top, 8 lit, the value and the label', () => {
    const ctx = draw(widget({ activeColor: '#ff2b2b', inactiveColor: '#3a1010' }))
    const segs = segments(ctx.calls, 80)
    expect(segs).toHaveLength(12)
    const step = (2 * Math.PI - 12 * 0.12) / 12 + 0.12
    segs.forEach((s, k) => {
      expect(s.path[0].args[3]).toBeCloseTo(-Math.PI / 2 + k * step, 10)
      expect(s.path[1].args[2]).toBeCloseTo(57.6)
      expect(s.path[0].at).toEqual([320, 240])
    })
    expect(segs.map((s) => s.fillStyle)).toEqual([...Array(8).fill('#ff2b2b'), ...Array(4).fill('#3a1010')])
    const ring = ctx.of('stroke').find((c) => c.path[0].args[2] === 53.6)
    expect(ring?.strokeStyle).toBe('rgba(255, 43, 43, 0.45)')
    expect(ring?.lineWidth).toBe(1.2)
    const [value, label] = ctx.of('fillText')
    expect(value.args).toEqual(['64°C', 320, 240 - 6.4])
    expect(value.font).toMatch(/^700 33px "Segoe UI"/)
    expect(value.fillStyle).toBe('rgba(255, 255, 255, 1)')
    expect(value.shadowColor).toBe('#ffffff')
    expect(label.args).toEqual(['CPU', 320, 240 + 22.4])
    expect(label.font).toMatch(/^500 14px/)
  })

  it('a value above the maximum lights every segment', () => {
    const segs = segments(draw(widget({ maxValue: 50, activeColor: '#ff0000' })).calls, 80)
    expect(segs.every((s) => s.fillStyle === '#ff0000')).toBe(true)
  })

  it('gauge-02: 48 segments, lit ones glowing, the pointer and the dashed ring', () => {
    const ctx = draw(widget({ style: 'gauge-02', activeColor: '#00ff00', inactiveColor: '#111111' }))
    const segs = segments(ctx.calls, 73.6)
    expect(segs).toHaveLength(48)
    const lit = segs.filter((s) => s.fillStyle === '#00ff00')
    expect(lit).toHaveLength(31) // round(0.64 x 48)
    expect(lit.every((s) => s.shadowBlur === 8 && s.shadowColor === '#00ff00')).toBe(true)
    expect(segs.filter((s) => s.fillStyle === '#111111').every((s) => s.shadowBlur === 0)).toBe(true)
    const dashed = ctx.of('stroke').find((c) => c.lineDash.length > 0)
    expect(dashed?.lineDash).toEqual([2.2, 3.2])
    expect(dashed?.path[0].args[2]).toBe(49.6)
    const pointer = ctx.of('fill').find((c) => c.path.length === 3 && c.path[0].op === 'moveTo')
    expect(pointer?.path.map((p) => p.args)).toEqual([
      [236, 240],
      [246, 235],
      [246, 245],
    ])
    expect(ctx.of('fillText')[0].args).toEqual(['64°C', 320, 240 - 3.2])
  })

  it('gauge-05 fills its 16 cells from the bottom', () => {
    const ctx = draw(widget({ style: 'gauge-05', activeColor: '#ff5a1f', inactiveColor: '#222222' }))
    // cells: rounded 18 px wide paths starting at x = cx - 9 + radius
    const cells = ctx.of('fill').filter((c) => c.path[0]?.op === 'moveTo' && c.path[0].args[0] === 320 - 9 + 1.5)
    expect(cells).toHaveLength(16)
    const lit = cells.map((c) => c.fillStyle === '#ff5a1f')
    expect(lit).toEqual([...Array(6).fill(false), ...Array(10).fill(true)]) // round(0.64 x 16) = 10
    // first cell at T + 34, track height 134 → cells of (134 - 53) / 16
    expect(cells[0].path[0].args[1]).toBeCloseTo(146 + 34)
    expect(cells[1].path[0].args[1]).toBeCloseTo(146 + 34 + 81 / 16 + 3)
    expect(ctx.texts()).toEqual(['64°C', 'CPU'])
  })
})

describe('progress bars', () => {
  it('progress-02 at ratio 0: 20 inactive cells, the value and the dimmed label', () => {
    const ctx = draw(widget({ style: 'progress-02', dataSource: 'cpu_usage', activeColor: '#00e5a8', inactiveColor: '#2a3338' }))
    const cells = ctx.of('fill').filter((c) => c.path.length === 4)
    expect(cells).toHaveLength(20)
    expect(cells.every((c) => c.fillStyle === '#2a3338')).toBe(true)
    const w = (320 - 10 - 57) / 20
    expect(cells[1].path.map((p) => p.args)).toEqual([
      [160 + w + 3 + 10, 228],
      [160 + 2 * w + 3 + 10, 228],
      [160 + 2 * w + 3, 264],
      [160 + w + 3, 264],
    ])
    const [value, label] = ctx.of('fillText')
    expect(value.args).toEqual(['0%', 160, 212])
    expect(value.textAlign).toBe('left')
    expect(value.fillStyle).toBe('#00e5a8')
    expect(label.args).toEqual(['CPU USAGE', 224, 212])
    expect(label.fillStyle).toBe(rgbTimes('#00e5a8', 0.75))
    const line = ctx.of('stroke').find((c) => typeof c.strokeStyle !== 'string')
    expect(line?.strokeStyle).toMatchObject({ kind: 'linear', args: [160, 222, 208, 222] })
  })

  it('progress-02 lit cells run from the darkened colour to the cyan mix', () => {
    const ctx = draw(widget({ style: 'progress-02', activeColor: '#00e5a8' }), hw({ temperature: 100 }))
    const cells = ctx.of('fill').filter((c) => c.path.length === 4)
    expect(cells[0].fillStyle).toBe(rgbTimes('#00e5a8', 0.85))
    expect(cells[19].fillStyle).toBe(mixColors('#00e5a8', '#7CF7FF', 0.45))
  })

  it('progress-01: 14 chevrons, 9 lit at 64 %, the value right-aligned', () => {
    const ctx = draw(widget({ style: 'progress-01', activeColor: '#ff4fa3', inactiveColor: '#3a1020' }))
    const chevrons = ctx.of('fill').filter((c) => c.path.length === 6)
    expect(chevrons).toHaveLength(14)
    expect(chevrons.filter((c) => c.fillStyle === '#ff4fa3')).toHaveLength(9)
    expect(chevrons[0].path[0].args).toEqual([170, 233])
    const value = ctx.of('fillText').find((c) => c.args[0] === '64°C')
    expect(value?.args).toEqual(['64°C', 470, 246])
    expect(value?.textAlign).toBe('right')
  })

  it('scales about the widget centre', () => {
    const ctx = draw(widget({ style: 'progress-01', scale: 2, x: 0.25 }))
    const outline = ctx.of('stroke')[0]
    // (L + 8, B) = (8, 226) lands 2x as far from the centre (160, 240)
    expect(outline.path[0].at).toEqual([160 + 2 * (8 - 160), 240 + 2 * (226 - 240)])
  })
})

describe('texts and time', () => {
  it('a text widget draws its value plain; a time widget the time with a glow', () => {
    const ctx = recordingContext()
    const list = [
      widget({ style: 'text', fontSize: 40, color: '#00ff00', slotIndex: 0 }),
      widget({ id: 't', dataSource: 'time', fontSize: 30, slotIndex: 1, x: 0.25 }),
    ]
    drawWidgets(ctx, SCREEN, 0, list, hw(), { now: NOW })
    drawTimeWidgets(ctx, SCREEN, 0, list, { now: NOW })
    const [text, time] = ctx.of('fillText')
    expect(text).toMatchObject({ args: ['64°C', 320, 240], font: expect.stringMatching(/^700 40px/), shadowBlur: 0 })
    expect(text.fillStyle).toBe('#00ff00')
    expect(time).toMatchObject({ args: ['09:05:03', 160, 240], shadowColor: '#ffffff', shadowBlur: 10.5 })
  })

  it('fitted text steps down to the width, never below the minimum', () => {
    const ctx = recordingContext()
    const red = '#ff0000'
    // 0.6 of the size per character: 7 characters fit 83.52 at 19
    expect(drawFittedText(ctx, '4800MHz', 0, 0, 83.52, 33, 14, red)).toBe(19)
    expect(drawFittedText(ctx, '12345678901234', 0, 0, 83.52, 33, 14, red)).toBe(14)
    expect(ctx.of('fillText')[0].font).toMatch(/^700 19px/)
  })

  it.each([
    [alphaTimes('#ff2b2b', 0.45), 'rgba(255, 43, 43, 0.45)'],
    [alphaTimes('rgba(0, 0, 0, 0.5)', 0.5), 'rgba(0, 0, 0, 0.25)'],
    [rgbTimes('#ff8040', 0.55), 'rgba(140, 70, 35, 1)'],
    [rgbTimes('#808080', 3), 'rgba(255, 255, 255, 1)'],
    [mixColors('#000000', 'rgba(255, 255, 255, 0)', 0.5), 'rgba(128, 128, 128, 0.5)'],
    [whiteWithAlphaOf('rgba(10, 20, 30, 0.4)'), 'rgba(255, 255, 255, 0.4)'],
  ])('colour helper gives %s', (got, expected) => {
    expect(got).toBe(expected)
  })
})

describe('rotation', () => {
  // A text widget near the right edge: its text marks where the widget lands.
  const edge = widget({ style: 'text', x: 0.95, y: 0.5 })
  const landing = (rotation: number, layoutOnly = false) => {
    const ctx = recordingContext()
    drawWidgets(ctx, SCREEN, rotation, [edge], hw(), { layoutOnly, now: NOW })
    expect(ctx.depth).toBe(0)
    return ctx.of('fillText')[0].at.map((v) => Math.round(v * 1000) / 1000)
  }

  it.each([
    [0, false, [608, 240]],
    [45, false, [608, 240]],
    // turned about the screen centre (320, 240) in the turned 480 x 640 frame:
    // (456, 320) in the frame is a quarter turn clockwise onto the screen
    [90, false, [320, 456]],
    [180, false, [32, 240]],
    [270, false, [320, 24]],
    [90, true, [608, 240]],
  ])('rotation %i (layout only: %s) puts it at %j', (rotation, layoutOnly, expected) => {
    expect(landing(rotation, layoutOnly)).toEqual(expected)
  })
})

describe('selection box', () => {
  it('dashed one pixel outside the hit box, with four handles', () => {
    const ctx = recordingContext()
    drawWidgetSelection(ctx, SCREEN, widget())
    const [outline, ...handles] = ctx.of('strokeRect')
    expect(outline).toMatchObject({ args: [229, 149, 182, 182], lineDash: [6, 4], lineWidth: 2, strokeStyle: 'rgba(168, 85, 247, 0.95)' })
    expect(handles.map((h) => h.args)).toEqual([
      [225.5, 145.5, 7, 7],
      [407.5, 145.5, 7, 7],
      [225.5, 327.5, 7, 7],
      [407.5, 327.5, 7, 7],
    ])
    expect(handles[0]).toMatchObject({ lineWidth: 1.5, strokeStyle: 'rgba(139, 44, 245, 1)', lineDash: [] })
    expect(ctx.of('fillRect').every((c) => c.fillStyle === '#ffffff')).toBe(true)
  })
})

describe('buildWidgetPatches', () => {
  const gauge = widget({ id: 'g', slotIndex: 0 })
  const clock = widget({ id: 't', dataSource: 'time', slotIndex: 1, x: 0.2, y: 0.1 })

  function build(rotation: number, list: TftWidget[]) {
    const made: { width: number; height: number }[] = []
    let ctx = recordingContext()
    const patches = buildWidgetPatches(SCREEN, rotation, list, hw(), {
      now: NOW,
      createContext: (width, height) => {
        made.push({ width, height })
        ctx = recordingContext(width, height)
        return ctx
      },
    })
    return { patches, made, ctx }
  }

  it('cuts each visible widget out of one transparent canvas, as bytes', () => {
    const { patches, made, ctx } = build(0, [clock, gauge, widget({ id: 'h', slotIndex: 2, hidden: true })])
    expect(made).toEqual([SCREEN])
    expect(ctx.calls[0]).toMatchObject({ op: 'clearRect', args: [0, 0, 640, 480] })
    expect(ctx.texts()).toEqual(['64°C', 'CPU', '09:05:03'])
    expect(patches.map(({ x, y, width, height }) => ({ x, y, width, height }))).toEqual([
      { x: 226, y: 146, width: 188, height: 188 },
      { x: 23, y: 10, width: 210, height: 76 },
    ])
    for (const p of patches) {
      expect(p.rgba).toBeInstanceOf(Uint8Array)
      expect(p.rgba.length).toBe(p.width * p.height * 4)
      // the first pixel is the box's top-left corner, the last its bottom-right
      expect([...p.rgba.subarray(0, 4)]).toEqual([p.x & 255, p.y & 255, 7, 255])
      expect([...p.rgba.subarray(-4, -2)]).toEqual([(p.x + p.width - 1) & 255, (p.y + p.height - 1) & 255])
    }
  })

  it('at 90 and 270 degrees lays out the clip before it is turned: the swapped size', () => {
    const { patches, made } = build(90, [widget({ x: 0.95, y: 0.95 })])
    expect(made).toEqual([{ width: 480, height: 640 }])
    // 180 x 180 around (456, 608), 4 px more, cut at the 480 x 640 edges
    expect(patches[0]).toMatchObject({ x: 362, y: 514, width: 118, height: 126 })
    expect(build(180, [gauge]).made).toEqual([SCREEN])
  })

  it('without visible widgets there is nothing to cut', () => {
    const { patches, made } = build(0, [widget({ hidden: true })])
    expect(patches).toEqual([])
    expect(made).toEqual([])
  })
})

describe('paintWidgetStyle', () => {
  it('draws a style with a given value and ratio, as the editor and style pictures do', () => {
    const ctx = recordingContext()
    const paint: WidgetPaint = { text: '4800MHz', ratio: 0.88, label: 'CPU', active: '#ff0000', inactive: '#000000', textColor: '#ffffff' }
    paintWidgetStyle(ctx, 'gauge-01', 180, 100, paint, 0.5)
    expect(segments(ctx.calls, 80).filter((s) => s.fillStyle === '#ff0000')).toHaveLength(11)
    expect(ctx.depth).toBe(0)
  })
})
