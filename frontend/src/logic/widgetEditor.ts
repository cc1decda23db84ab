// The widget editor's rules: what it opens with, how a change of source or
// style carries the colours along, what a confirmation stores, and the
// sample pictures it shows (drawn by the widget drawing itself).
import type { Size } from './crop'
import {
  WIDGET_ACTIVE_DEFAULT,
  WIDGET_COLOR_DEFAULT,
  WIDGET_FONT_DEFAULT,
  WIDGET_FONT_MAX,
  WIDGET_INACTIVE_DEFAULT,
  WIDGET_STYLE_TABLE,
  defaultWidgetPosition,
  normalizeWidget,
  resolveWidgetStyle,
  widgetTimeText,
  type TftWidget,
  type WidgetDataSource,
  type WidgetPositionContext,
  type WidgetStyle,
  type WidgetStyleId,
} from './widgets'
import { drawWidgetText, paintWidgetStyle, widgetPaintOf, type WidgetCanvasContext } from './widgetDraw'

export interface WidgetEditorState {
  dataSource: WidgetDataSource
  style: WidgetStyle
  fontSize: number
  scale: number
  color: string
  activeColor: string
  inactiveColor: string
}

export const SAMPLE_RATIO = { gauge: 0.88, progress: 0.64 } as const
export const EDITOR_PREVIEW_SIZE: Readonly<Size> = { width: 360, height: 200 }

function withStyleColors(state: WidgetEditorState, style: WidgetStyleId): WidgetEditorState {
  const row = WIDGET_STYLE_TABLE[style]
  return { ...state, style, activeColor: row.defaultActiveColor, inactiveColor: row.defaultInactiveColor }
}

export function openWidgetEditor(editing: TftWidget | null): WidgetEditorState {
  if (!editing) {
    return withStyleColors(
      {
        dataSource: 'cpu_temp',
        style: 'gauge-01',
        fontSize: WIDGET_FONT_DEFAULT,
        scale: 1,
        color: WIDGET_COLOR_DEFAULT,
        activeColor: '',
        inactiveColor: '',
      },
      'gauge-01',
    )
  }
  const style: WidgetStyle = editing.dataSource === 'time' ? 'text' : (resolveWidgetStyle(editing.style) ?? 'gauge-01')
  const row = style === 'text' ? undefined : WIDGET_STYLE_TABLE[style]
  return {
    dataSource: editing.dataSource,
    style,
    fontSize: editing.fontSize ?? WIDGET_FONT_DEFAULT,
    scale: editing.scale ?? 1,
    color: editing.color || WIDGET_COLOR_DEFAULT,
    activeColor: editing.activeColor || row?.defaultActiveColor || WIDGET_ACTIVE_DEFAULT,
    inactiveColor: editing.inactiveColor || row?.defaultInactiveColor || WIDGET_INACTIVE_DEFAULT,
  }
}

/** The user picks a source: the time is always text; leaving text for a sensor starts from gauge-01. */
export function changeWidgetEditorSource(state: WidgetEditorState, dataSource: WidgetDataSource): WidgetEditorState {
  if (dataSource === 'time') return { ...state, dataSource, style: 'text' }
  if (state.style === 'text') return withStyleColors({ ...state, dataSource }, 'gauge-01')
  return { ...state, dataSource }
}

/** The user picks a style: a different gauge or bar brings its own colours. */
export function chooseWidgetEditorStyle(state: WidgetEditorState, style: WidgetStyle): WidgetEditorState {
  if (state.dataSource === 'time' || style === state.style) return state
  if (style === 'text') return { ...state, style }
  return withStyleColors(state, style)
}

export interface WidgetEditorConfirm {
  editing: TftWidget | null
  slotIndex: number
  positionContext?: WidgetPositionContext
  newId: () => string
}

/** The widget the editor hands back; size and place change only by dragging on the preview. */
export function confirmWidgetEditor(state: WidgetEditorState, c: WidgetEditorConfirm): TftWidget {
  const base = c.editing
  const position = base ? { x: base.x, y: base.y } : defaultWidgetPosition(c.slotIndex, c.positionContext)
  const style: WidgetStyle = state.dataSource === 'time' ? 'text' : state.style
  const raw: Record<string, unknown> = {
    ...(base ?? {}),
    id: base?.id ?? c.newId(),
    dataSource: state.dataSource,
    style,
    slotIndex: c.slotIndex,
    ...position,
  }
  if (style === 'text') {
    raw.fontSize = state.fontSize
    raw.color = state.color
  } else {
    raw.activeColor = state.activeColor
    raw.inactiveColor = state.inactiveColor
    raw.scale = state.scale
  }
  // Every field has come through the editor's own rules; this only fills defaults.
  return normalizeWidget(raw) as TftWidget
}

/** What the editor's preview and style pictures show in place of a reading. */
export function widgetSampleText(dataSource: WidgetDataSource, now: Date): string {
  if (dataSource === 'time') return widgetTimeText(now)
  if (dataSource.includes('temp')) return '64°C'
  if (dataSource.includes('usage')) return '64%'
  if (dataSource.includes('power')) return '120W'
  if (dataSource.includes('frequency')) return '4800MHz'
  if (dataSource.includes('fan')) return '1800RPM'
  return '64'
}

/** The editor's 360 x 200 preview on black. */
export function drawWidgetEditorPreview(ctx: WidgetCanvasContext, state: WidgetEditorState, now: Date): void {
  const { width, height } = EDITOR_PREVIEW_SIZE
  ctx.save()
  ctx.fillStyle = '#000000'
  ctx.fillRect(0, 0, width, height)
  const text = widgetSampleText(state.dataSource, now)
  const cx = width / 2
  const cy = height / 2
  if (state.dataSource === 'time' || state.style === 'text') {
    drawWidgetText(ctx, text, cx, cy, {
      size: Math.min(state.fontSize, WIDGET_FONT_MAX),
      weight: '700',
      color: state.color,
      glow: state.dataSource === 'time' ? '#ffffff' : undefined,
    })
  } else {
    const ratio = SAMPLE_RATIO[WIDGET_STYLE_TABLE[state.style].category]
    paintWidgetStyle(ctx, state.style, cx, cy, widgetPaintOf(state, text, ratio), state.scale)
  }
  ctx.restore()
}

/** The natural box of a style, for fitting its picture. */
export function widgetStyleBox(style: WidgetStyleId): Size {
  if (style === 'gauge-05') return { width: 96, height: 188 }
  return WIDGET_STYLE_TABLE[style].category === 'gauge' ? { width: 180, height: 180 } : { width: 320, height: 72 }
}

/** A style picker's picture: the style in its own colours, fitted into `size` with a small margin. */
export function drawWidgetStyleThumbnail(
  ctx: WidgetCanvasContext,
  size: Size,
  style: WidgetStyleId,
  dataSource: WidgetDataSource,
  now: Date,
): void {
  const box = widgetStyleBox(style)
  const fit = Math.min((size.width * 0.92) / box.width, (size.height * 0.92) / box.height)
  const row = WIDGET_STYLE_TABLE[style]
  const source = dataSource === 'time' ? 'cpu_temp' : dataSource
  const paint = widgetPaintOf(
    { dataSource: source, style, activeColor: row.defaultActiveColor, inactiveColor: row.defaultInactiveColor, color: row.defaultTextColor },
    widgetSampleText(source, now),
    SAMPLE_RATIO[row.category],
  )
  paintWidgetStyle(ctx, style, size.width / 2, size.height / 2, paint, fit)
}
