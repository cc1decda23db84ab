// The widget editor's opening state, its source and style rules, what it stores and its preview.
import { describe, expect, it } from 'vitest'
import { recordingContext } from './recordingContext'
import {
  changeWidgetEditorSource,
  chooseWidgetEditorStyle,
  confirmWidgetEditor,
  drawWidgetEditorPreview,
  drawWidgetStyleThumbnail,
  openWidgetEditor,
  widgetSampleText,
} from './widgetEditor'
import { normalizeWidget, type TftWidget } from './widgets'

const NOW = new Date(2026, 0, 2, 21, 7, 9)
const existing = normalizeWidget({
  id: 'old',
  dataSource: 'gpu_usage',
  style: 'gauge-04',
  slotIndex: 2,
  x: 0.7,
  y: 0.2,
  scale: 1.4,
  activeColor: '#112233',
  inactiveColor: 'rgba(1, 2, 3, 0.5)',
  maxValue: 80,
}) as TftWidget

describe('widget editor', () => {
  it('opens a new widget as a CPU temperature gauge-01 in its own colours', () => {
    expect(openWidgetEditor(null)).toEqual({
      dataSource: 'cpu_temp',
      style: 'gauge-01',
      fontSize: 28,
      scale: 1,
      color: '#ffffff',
      activeColor: '#FF2B2B',
      inactiveColor: '#3A1010',
    })
  })

  it('opens an existing widget with its own style and colours', () => {
    expect(openWidgetEditor(existing)).toMatchObject({
      dataSource: 'gpu_usage',
      style: 'gauge-02',
      scale: 1.4,
      activeColor: '#112233',
      inactiveColor: 'rgba(1, 2, 3, 0.5)',
    })
    expect(openWidgetEditor({ ...existing, dataSource: 'time' }).style).toBe('text')
  })

  it('follows the source and style rules', () => {
    const s = openWidgetEditor(existing)
    const time = changeWidgetEditorSource(s, 'time')
    expect(time.style).toBe('text')
    expect(chooseWidgetEditorStyle(time, 'gauge-05')).toBe(time)
    // back to a sensor from text: gauge-01 with its colours
    expect(changeWidgetEditorSource(time, 'cpu_fan')).toMatchObject({ style: 'gauge-01', activeColor: '#FF2B2B' })
    // a sensor keeps the style and the user's colours
    expect(changeWidgetEditorSource(s, 'cpu_fan')).toMatchObject({ style: 'gauge-02', activeColor: '#112233' })
    // a different style brings its colours; the same one, or text, keeps them
    expect(chooseWidgetEditorStyle(s, 'progress-02')).toMatchObject({ activeColor: '#00E5A8', inactiveColor: '#2A3338' })
    expect(chooseWidgetEditorStyle(s, 'gauge-02').activeColor).toBe('#112233')
    expect(chooseWidgetEditorStyle(s, 'text')).toMatchObject({ style: 'text', activeColor: '#112233' })
  })

  it('stores what the kind keeps, at the widget place or the slot default', () => {
    const edited = confirmWidgetEditor(
      { ...openWidgetEditor(existing), activeColor: '#ABCDEF', scale: 0.8 },
      { editing: existing, slotIndex: 2, newId: () => 'new' },
    )
    expect(edited).toMatchObject({ id: 'old', style: 'gauge-02', slotIndex: 2, x: 0.7, y: 0.2, activeColor: '#abcdef', scale: 0.8, maxValue: 80 })

    const fresh = confirmWidgetEditor(
      { ...changeWidgetEditorSource(openWidgetEditor(null), 'time'), color: 'rgba(0, 255, 0, 0.5)', fontSize: 40 },
      { editing: null, slotIndex: 1, positionContext: { width: 480, height: 800 }, newId: () => 'new' },
    )
    expect(fresh).toMatchObject({ id: 'new', dataSource: 'time', style: 'text', slotIndex: 1, x: 0.68, color: 'rgba(0, 255, 0, 0.5)', fontSize: 40 })
    expect(fresh.y).toBeCloseTo((160 + 0.28 * 480) / 800, 10)
  })

  it.each([
    ['cpu_temp', '64°C'],
    ['gpu_usage', '64%'],
    ['gpu_power', '120W'],
    ['cpu_frequency', '4800MHz'],
    ['gpu_fan', '1800RPM'],
    ['time', '21:07:09'],
  ] as const)('sample of %s: %s', (source, text) => {
    expect(widgetSampleText(source, NOW)).toBe(text)
  })

  it('previews on black: a gauge at 0.88, a text in its colour', () => {
    const ctx = recordingContext(360, 200)
    drawWidgetEditorPreview(ctx, openWidgetEditor(null), NOW)
    expect(ctx.calls[0]).toMatchObject({ op: 'fillRect', args: [0, 0, 360, 200], fillStyle: '#000000' })
    const lit = ctx.of('fill').filter((c) => c.fillStyle === '#FF2B2B' && c.path.length === 2)
    expect(lit).toHaveLength(11) // round(0.88 x 12)
    expect(ctx.texts()).toEqual(['64°C', 'CPU'])

    const text = recordingContext(360, 200)
    drawWidgetEditorPreview(text, { ...openWidgetEditor(null), style: 'text', color: '#00ff00', fontSize: 60 }, NOW)
    expect(text.of('fillText')[0]).toMatchObject({ args: ['64°C', 180, 100], fillStyle: '#00ff00', font: expect.stringMatching(/^700 60px/) })
  })

  it('style pictures fit their box and use the style colours', () => {
    const ctx = recordingContext(160, 60)
    drawWidgetStyleThumbnail(ctx, { width: 160, height: 60 }, 'progress-02', 'cpu_usage', NOW)
    // the 320 x 72 bar at 0.46: the first cell's top-left corner
    const first = ctx.of('fill').find((c) => c.path.length === 4)
    expect(first?.path[0].at[0]).toBeCloseTo(80 - 160 * 0.46 + 10 * 0.46, 6)
    expect(ctx.texts()).toEqual(['64%', 'CPU USAGE'])
  })
})
