// The widgets a TFT theme carries: their stored record and its repair, the
// four slots, the values they show, their boxes on the screen, the keys that
// let callers skip redundant work, and the paced refresh of the widget patches
// laid over a clip the back end plays itself. Drawing is in widgetDraw.ts.
import { colord, extend } from 'colord'
import namesPlugin from 'colord/plugins/names'
import type { Rect, Size } from './crop'
import { currentMetricValues, roundReading, type HardwareSnapshot, type MetricSelections } from './hardwareData'

extend([namesPlugin])

// ---- record ----

export const WIDGET_DATA_SOURCES = [
  'cpu_temp',
  'cpu_usage',
  'cpu_power',
  'cpu_frequency',
  'cpu_fan',
  'gpu_temp',
  'gpu_usage',
  'gpu_power',
  'gpu_frequency',
  'gpu_fan',
  'time',
] as const
export type WidgetDataSource = (typeof WIDGET_DATA_SOURCES)[number]

export const WIDGET_STYLE_IDS = ['gauge-01', 'gauge-02', 'gauge-05', 'progress-01', 'progress-02'] as const
export type WidgetStyleId = (typeof WIDGET_STYLE_IDS)[number]
export type WidgetStyle = WidgetStyleId | 'text'
export type WidgetCategory = 'gauge' | 'progress'
/** How a widget is drawn and boxed: a time widget is text with its own rules. */
export type WidgetKind = WidgetCategory | 'text' | 'time'

export interface TftWidget {
  id: string
  dataSource: WidgetDataSource
  style: WidgetStyle
  slotIndex?: number
  /** Centre, as fractions of the layout width and height. */
  x: number
  y: number
  fontSize: number
  scale: number
  color: string
  activeColor: string
  inactiveColor: string
  maxValue?: number
  hidden?: boolean
}

export interface WidgetStyleRow {
  id: WidgetStyleId
  category: WidgetCategory
  defaultActiveColor: string
  defaultInactiveColor: string
  defaultTextColor: string
  segmentCount: number
}

export const WIDGET_STYLE_TABLE: Readonly<Record<WidgetStyleId, WidgetStyleRow>> = {
  'gauge-01': { id: 'gauge-01', category: 'gauge', defaultActiveColor: '#FF2B2B', defaultInactiveColor: '#3A1010', defaultTextColor: '#ffffff', segmentCount: 12 },
  'gauge-02': { id: 'gauge-02', category: 'gauge', defaultActiveColor: '#FF3333', defaultInactiveColor: '#4A1212', defaultTextColor: '#ffffff', segmentCount: 48 },
  'gauge-05': { id: 'gauge-05', category: 'gauge', defaultActiveColor: '#FF5A1F', defaultInactiveColor: '#3A1810', defaultTextColor: '#ffffff', segmentCount: 16 },
  'progress-01': { id: 'progress-01', category: 'progress', defaultActiveColor: '#FF4FA3', defaultInactiveColor: '#3A1020', defaultTextColor: '#ffffff', segmentCount: 14 },
  'progress-02': { id: 'progress-02', category: 'progress', defaultActiveColor: '#00E5A8', defaultInactiveColor: '#2A3338', defaultTextColor: '#ffffff', segmentCount: 20 },
}

// Older theme files and packs name styles that were folded into these.
const STYLE_ALIASES: Readonly<Record<string, WidgetStyle>> = {
  gauge: 'gauge-01',
  'gauge-03': 'gauge-01',
  'gauge-04': 'gauge-02',
  progress: 'progress-01',
  'progress-03': 'progress-01',
  'progress-04': 'progress-01',
  'progress-05': 'progress-02',
}

export const WIDGET_DEFAULT_MAX = { usage: 100, temperature: 100, cpuPower: 170, gpuPower: 450, frequency: 6000, fanRpm: 2200 } as const

export interface WidgetSourceRow {
  id: WidgetDataSource
  unit: string
  maxKey: keyof typeof WIDGET_DEFAULT_MAX
  gaugeLabel: string
  progressLabel: string
  /** Whether the widget editor lists it. */
  offered: boolean
}

const source = (
  id: WidgetDataSource,
  unit: string,
  maxKey: keyof typeof WIDGET_DEFAULT_MAX,
  gaugeLabel: string,
  progressLabel: string,
  offered = true,
): WidgetSourceRow => ({ id, unit, maxKey, gaugeLabel, progressLabel, offered })

export const WIDGET_SOURCE_TABLE: Readonly<Record<WidgetDataSource, WidgetSourceRow>> = {
  cpu_temp: source('cpu_temp', '°C', 'temperature', 'CPU', 'CPU TEMP'),
  cpu_usage: source('cpu_usage', '%', 'usage', 'CPU', 'CPU USAGE'),
  cpu_power: source('cpu_power', 'W', 'cpuPower', 'CPU', 'CPU POWER'),
  cpu_frequency: source('cpu_frequency', 'MHz', 'frequency', 'CPU', 'CPU FREQ'),
  cpu_fan: source('cpu_fan', 'RPM', 'fanRpm', 'CPU', 'CPU FAN'),
  gpu_temp: source('gpu_temp', '°C', 'temperature', 'GPU', 'GPU TEMP'),
  gpu_usage: source('gpu_usage', '%', 'usage', 'GPU', 'GPU USAGE'),
  gpu_power: source('gpu_power', 'W', 'gpuPower', 'GPU', 'GPU POWER', false),
  gpu_frequency: source('gpu_frequency', 'MHz', 'frequency', 'GPU', 'GPU FREQ', false),
  gpu_fan: source('gpu_fan', 'RPM', 'fanRpm', 'GPU', 'GPU FAN'),
  time: source('time', '', 'usage', '', ''),
}

/** The sources the widget editor offers, in table order. */
export const EDITOR_WIDGET_SOURCES: readonly WidgetDataSource[] = WIDGET_DATA_SOURCES.filter(
  (s) => WIDGET_SOURCE_TABLE[s].offered,
)

export const WIDGET_POSITION_MIN = 0.05
export const WIDGET_POSITION_MAX = 0.95
export const WIDGET_FONT_MIN = 12
export const WIDGET_FONT_MAX = 96
export const WIDGET_FONT_DEFAULT = 28
export const WIDGET_SCALE_MIN = 0.5
export const WIDGET_SCALE_MAX = 2
export const WIDGET_COLOR_DEFAULT = '#ffffff'
export const WIDGET_ACTIVE_DEFAULT = '#c8ccd2'
export const WIDGET_INACTIVE_DEFAULT = '#3d4654'
export const WIDGET_SLOT_COUNT = 4

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

export const clampWidgetPosition = (v: number) => clamp(v, WIDGET_POSITION_MIN, WIDGET_POSITION_MAX)
export const clampWidgetFontSize = (v: number) => clamp(Math.round(v), WIDGET_FONT_MIN, WIDGET_FONT_MAX)
export const clampWidgetScale = (v: number) => clamp(Math.round(v * 100) / 100, WIDGET_SCALE_MIN, WIDGET_SCALE_MAX)

export function isWidgetDataSource(v: unknown): v is WidgetDataSource {
  return typeof v === 'string' && (WIDGET_DATA_SOURCES as readonly string[]).includes(v)
}

/** A stored style name after the alias mapping, or null for a name that is neither. */
export function resolveWidgetStyle(v: unknown): WidgetStyle | null {
  if (typeof v !== 'string') return null
  if (v === 'text' || (WIDGET_STYLE_IDS as readonly string[]).includes(v)) return v as WidgetStyle
  return STYLE_ALIASES[v] ?? null
}

export function widgetKind(w: Pick<TftWidget, 'dataSource' | 'style'>): WidgetKind {
  if (w.dataSource === 'time') return 'time'
  return w.style === 'text' ? 'text' : WIDGET_STYLE_TABLE[w.style].category
}

const hex2 = (n: number) => n.toString(16).padStart(2, '0')

/**
 * Any CSS colour as "#rrggbb", or as "rgba(r, g, b, a)" when it is see-through;
 * blank, non-text and unreadable values take the fallback. Without `allowAlpha`
 * the colour is made opaque.
 */
export function normalizeWidgetColor(value: unknown, fallback: string, allowAlpha = true): string {
  if (typeof value !== 'string' || value.trim() === '') return fallback
  const c = colord(value.trim())
  if (!c.isValid()) return fallback
  const { r, g, b } = c.toRgb()
  const a = allowAlpha ? Math.round(c.alpha() * 1000) / 1000 : 1
  return a < 1 ? `rgba(${r}, ${g}, ${b}, ${a})` : `#${hex2(r)}${hex2(g)}${hex2(b)}`
}

/** A stored or imported widget made safe to draw, or null when it cannot be one. */
export function normalizeWidget(raw: unknown): TftWidget | null {
  if (!isRecord(raw)) return null
  const id = raw.id
  if (typeof id !== 'string' || id.trim() === '') return null
  const dataSource = raw.dataSource
  if (!isWidgetDataSource(dataSource)) return null
  const style = dataSource === 'time' ? 'text' : resolveWidgetStyle(raw.style)
  if (style === null) return null
  const w: TftWidget = {
    id,
    dataSource,
    style,
    x: finite(raw.x) ? clampWidgetPosition(raw.x) : 0.5,
    y: finite(raw.y) ? clampWidgetPosition(raw.y) : 0.5,
    fontSize: finite(raw.fontSize) ? clampWidgetFontSize(raw.fontSize) : WIDGET_FONT_DEFAULT,
    scale: finite(raw.scale) ? clampWidgetScale(raw.scale) : 1,
    color: normalizeWidgetColor(raw.color, WIDGET_COLOR_DEFAULT),
    activeColor: normalizeWidgetColor(raw.activeColor, WIDGET_ACTIVE_DEFAULT),
    inactiveColor: normalizeWidgetColor(raw.inactiveColor, WIDGET_INACTIVE_DEFAULT),
  }
  if (finite(raw.slotIndex) && raw.slotIndex >= 0 && raw.slotIndex < WIDGET_SLOT_COUNT) {
    w.slotIndex = Math.floor(raw.slotIndex)
  }
  if (finite(raw.maxValue) && raw.maxValue > 0) w.maxValue = raw.maxValue
  if (typeof raw.hidden === 'boolean') w.hidden = raw.hidden
  return w
}

export function newWidgetId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const tail = Array.from({ length: 6 }, () => Math.floor(Math.random() * 36).toString(36)).join('')
  return `widget-${Date.now()}-${tail}`
}

// ---- slots ----

export type WidgetSlots = (TftWidget | null)[]

/**
 * Four slots from a stored list: each widget takes its own slot when free,
 * else the first free one from just after the last placed widget; what finds
 * none is dropped.
 */
export function placeWidgetsInSlots(list: unknown): WidgetSlots {
  const slots: WidgetSlots = Array.from({ length: WIDGET_SLOT_COUNT }, () => null)
  if (!Array.isArray(list)) return slots
  let cursor = 0
  for (const raw of list) {
    const w = normalizeWidget(raw)
    if (!w) continue
    let slot = w.slotIndex !== undefined && slots[w.slotIndex] === null ? w.slotIndex : -1
    if (slot < 0) {
      for (let s = cursor; s < WIDGET_SLOT_COUNT; s++) {
        if (slots[s] === null) {
          slot = s
          break
        }
      }
    }
    if (slot < 0) continue
    slots[slot] = { ...w, slotIndex: slot }
    cursor = slot + 1
  }
  return slots
}

/** The stored form: the filled slots in slot order. */
export function compactWidgetSlots(slots: readonly (TftWidget | null)[]): TftWidget[] {
  return slots.filter((w): w is TftWidget => w !== null)
}

/** A stored or imported widget list, cleaned: at most four, each with its slot, in slot order. */
export function normalizeWidgetList(raw: unknown): TftWidget[] {
  return compactWidgetSlots(placeWidgetsInSlots(raw))
}

/** What is drawn and hit-tested: the widgets not hidden, in slot order. */
export function visibleWidgets(widgets: readonly TftWidget[]): TftWidget[] {
  return widgets
    .filter((w) => w.hidden !== true)
    .map((w, i) => ({ w, i }))
    .sort((a, b) => (a.w.slotIndex ?? WIDGET_SLOT_COUNT) - (b.w.slotIndex ?? WIDGET_SLOT_COUNT) || a.i - b.i)
    .map((e) => e.w)
}

function renumber(slots: WidgetSlots): WidgetSlots {
  return slots.map((w, i) => (w ? { ...w, slotIndex: i } : null))
}

/** Drag-to-reorder: the entry moves to the target, those between shift, every slot is renumbered. */
export function moveWidgetSlot(slots: readonly (TftWidget | null)[], from: number, to: number): WidgetSlots {
  const out = [...slots]
  if (from === to || from < 0 || to < 0 || from >= out.length || to >= out.length) return renumber(out)
  const [entry] = out.splice(from, 1)
  out.splice(to, 0, entry)
  return renumber(out)
}

/** The editor's confirmation: the widget takes the slot being edited, shown. */
export function putWidgetInSlot(slots: readonly (TftWidget | null)[], index: number, widget: TftWidget): WidgetSlots {
  const out = [...slots]
  out[index] = { ...widget, slotIndex: index, hidden: false }
  return out
}

export function clearWidgetSlot(
  slots: readonly (TftWidget | null)[],
  index: number,
  selectedId: string | null,
): { slots: WidgetSlots; selectedId: string | null } {
  const out = [...slots]
  const gone = out[index]
  out[index] = null
  return { slots: out, selectedId: gone && gone.id === selectedId ? null : selectedId }
}

export interface WidgetPositionContext {
  width: number
  height: number
  /** A profile laying widgets out in the swapped size (none does yet). */
  landscape?: boolean
}

/** Where a new widget in slot s starts: a 2 x 2 grid, kept in the centred square of a tall or wide screen. */
export function defaultWidgetPosition(slot: number, ctx?: WidgetPositionContext): { x: number; y: number } {
  const x = slot % 2 === 0 ? 0.32 : 0.68
  let y = 0.28 + Math.floor(slot / 2) * 0.22
  if (ctx && !ctx.landscape && ctx.width > 0 && ctx.height > 0 && ctx.width !== ctx.height) {
    const side = Math.min(ctx.width, ctx.height)
    y = ((ctx.height - side) / 2 + y * side) / ctx.height
  }
  return { x: clampWidgetPosition(x), y: clampWidgetPosition(y) }
}

// ---- values ----

/** What the readings come from: a snapshot and the chosen sensor of each metric. */
export interface WidgetHardware {
  snapshot: HardwareSnapshot
  selections: MetricSelections
}

export type WidgetReadings = Record<Exclude<WidgetDataSource, 'time'>, number>

/** Every sensor source's whole-number reading, read once for a whole drawing. */
export function widgetReadings(hw: WidgetHardware): WidgetReadings {
  const v = currentMetricValues(hw.snapshot, hw.selections)
  return {
    cpu_temp: v.cpu.temperature,
    cpu_usage: v.cpu.usage,
    cpu_power: v.cpu.power,
    cpu_frequency: v.cpu.frequency,
    cpu_fan: v.cpu.fan,
    gpu_temp: v.gpu.temperature,
    gpu_usage: v.gpu.usage,
    gpu_power: v.gpu.power,
    gpu_frequency: roundReading(hw.snapshot.gpu.frequency[0]?.value),
    gpu_fan: v.gpu.fan,
  }
}

export interface WidgetValue {
  text: string
  number: number
  unit: string
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** A time widget is drawn again this long after each turn of the wall-clock second. */
export const TIME_TICK_AFTER_SECOND_MS = 5

/** Milliseconds from `now` (wall clock, ms) until just after its next whole second. */
export function msUntilNextSecond(now: number): number {
  return 1000 - (((now % 1000) + 1000) % 1000) + TIME_TICK_AFTER_SECOND_MS
}

/** Local time as HH:MM:SS. */
export function widgetTimeText(now: Date): string {
  return `${pad2(now.getHours())}:${pad2(now.getMinutes())}:${pad2(now.getSeconds())}`
}

export function widgetValueOf(dataSource: WidgetDataSource, readings: WidgetReadings, now: Date = new Date()): WidgetValue {
  if (dataSource === 'time') return { text: widgetTimeText(now), number: 0, unit: '' }
  const number = roundReading(readings[dataSource])
  const unit = WIDGET_SOURCE_TABLE[dataSource].unit
  return { text: `${number}${unit}`, number, unit }
}

export function widgetValue(dataSource: WidgetDataSource, hw: WidgetHardware, now: Date = new Date()): WidgetValue {
  return widgetValueOf(dataSource, widgetReadings(hw), now)
}

export function widgetMaxValue(w: Pick<TftWidget, 'dataSource' | 'maxValue'>): number {
  return w.maxValue ?? WIDGET_DEFAULT_MAX[WIDGET_SOURCE_TABLE[w.dataSource].maxKey]
}

export function widgetRatio(value: number, max: number): number {
  if (!(max > 0)) return 0
  return clamp(value / max, 0, 1)
}

/** How many of n segments a ratio lights. */
export function litSegments(ratio: number, n: number): number {
  const r = Number.isFinite(ratio) ? clamp(ratio, 0, 1) : 0
  return clamp(Math.round(r * n), 0, n)
}

// ---- boxes ----

/** The box under which a press selects the widget, centred on it (layout pixels). */
export function widgetHitBox(w: TftWidget, size: Size): Rect {
  const cx = w.x * size.width
  const cy = w.y * size.height
  let width: number
  let height: number
  const kind = widgetKind(w)
  if (kind === 'text' || kind === 'time') {
    width = Math.max(48, w.fontSize * 4.5)
    height = w.fontSize * 1.4
  } else if (kind === 'progress') {
    width = 320 * w.scale
    height = 72 * w.scale
  } else if (w.style === 'gauge-05') {
    width = 96 * w.scale
    height = 188 * w.scale
  } else {
    width = 180 * w.scale
    height = 180 * w.scale
  }
  return { x: cx - width / 2, y: cy - height / 2, width, height }
}

export function boxContains(box: Rect, px: number, py: number): boolean {
  return px >= box.x && px <= box.x + box.width && py >= box.y && py <= box.y + box.height
}

/** The first visible widget, in slot order, whose box holds the point. */
export function widgetAt(widgets: readonly TftWidget[], size: Size, px: number, py: number): TftWidget | null {
  return visibleWidgets(widgets).find((w) => boxContains(widgetHitBox(w, size), px, py)) ?? null
}

const PATCH_MARGIN = 4

/** The whole-pixel rectangle of a widget's patch: its drawing with a margin for glow, inside the canvas. */
export function widgetPatchBox(w: TftWidget, canvas: Size): Rect {
  let box: Rect
  const kind = widgetKind(w)
  if (kind === 'text' || kind === 'time') {
    const f = w.fontSize * 1.2
    const width = Math.max(80, 6 * f)
    const height = Math.max(40, 2 * f)
    box = { x: w.x * canvas.width - width / 2, y: w.y * canvas.height - height / 2, width, height }
  } else {
    box = widgetHitBox(w, canvas)
  }
  const W = Math.max(1, Math.floor(canvas.width))
  const H = Math.max(1, Math.floor(canvas.height))
  const left = clamp(Math.floor(box.x - PATCH_MARGIN), 0, W - 1)
  const top = clamp(Math.floor(box.y - PATCH_MARGIN), 0, H - 1)
  const right = clamp(Math.ceil(box.x + box.width + PATCH_MARGIN), left + 1, W)
  const bottom = clamp(Math.ceil(box.y + box.height + PATCH_MARGIN), top + 1, H)
  return { x: left, y: top, width: right - left, height: bottom - top }
}

// ---- keys for skipping redundant work ----

const field = (v: unknown) => (v === undefined || v === null ? '' : String(v))

/** Changes whenever anything a widget shows would change, the time text included. */
export function widgetValueSignature(widgets: readonly TftWidget[], hw: WidgetHardware, now: Date = new Date()): string {
  let readings: WidgetReadings | null = null
  return widgets
    .map((w) => {
      if (w.dataSource === 'time') {
        return [w.id, w.style, w.x, w.y, w.fontSize, w.color, widgetTimeText(now)].map(field).join(':')
      }
      readings ??= widgetReadings(hw)
      const value = widgetValueOf(w.dataSource, readings, now).number
      const ratio = widgetRatio(value, widgetMaxValue(w)).toFixed(3)
      return [w.id, w.style, w.x, w.y, w.fontSize, w.scale, w.color, w.activeColor, w.inactiveColor, ratio, value]
        .map(field)
        .join(':')
    })
    .join('|')
}

/** Changes when the set of visible widgets, or how one looks, changes (not with the readings). */
export function widgetDispatchSignature(widgets: readonly TftWidget[]): string {
  return visibleWidgets(widgets)
    .map((w) =>
      [
        field(w.slotIndex),
        w.id,
        w.dataSource,
        w.style,
        w.x,
        w.y,
        w.fontSize,
        w.scale,
        w.color,
        w.activeColor,
        w.inactiveColor,
        w.hidden ? 1 : 0,
      ]
        .map(field)
        .join(':'),
    )
    .join(';')
}

// ---- native playback: the patch push and its pacing ----

/** A rectangle of widget pixels for the back end to lay over a clip; `rgba` is four bytes a pixel, row by row. */
export interface WidgetPatchDto {
  x: number
  y: number
  width: number
  height: number
  rgba: Uint8Array
}

export interface NativeWidgetPushDeps {
  normalizeKey(key: string): string
  /** The visible widgets of the device's active theme, as stored. */
  widgetsOf(deviceKey: string, productId: number): TftWidget[]
  hardware(): WidgetHardware
  buildPatches(size: Size, rotation: number, widgets: TftWidget[], hw: WidgetHardware, now: Date): WidgetPatchDto[]
  send(deviceKey: string, patches: WidgetPatchDto[]): Promise<void>
  now?(): Date
}

export interface NativeWidgetPush {
  push(deviceKey: string, productId: number, width: number, height: number, rotation: number, opts?: { force?: boolean }): Promise<void>
  /** Would the next push send anything new? */
  changed(deviceKey: string, productId: number): boolean
  forget(deviceKey: string): void
}

/** Sends a device's widget patches unless what they show is what was last sent. */
export function createNativeWidgetPush(deps: NativeWidgetPushDeps): NativeWidgetPush {
  const lastSent = new Map<string, string>()
  const now = () => deps.now?.() ?? new Date()

  function signatureOf(key: string, productId: number, hw: WidgetHardware, at: Date) {
    const widgets = visibleWidgets(deps.widgetsOf(key, productId))
    return { widgets, signature: widgets.length ? widgetValueSignature(widgets, hw, at) : '' }
  }

  return {
    async push(deviceKey, productId, width, height, rotation, opts = {}) {
      const key = deps.normalizeKey(deviceKey)
      if (key === '') return
      if (opts.force) lastSent.delete(key)
      const hw = deps.hardware()
      const at = now()
      const { widgets, signature } = signatureOf(key, productId, hw, at)
      if (widgets.length === 0) {
        lastSent.delete(key)
        await deps.send(key, [])
        return
      }
      if (lastSent.get(key) === signature) return
      await deps.send(key, deps.buildPatches({ width, height }, rotation, widgets, hw, at))
      lastSent.set(key, signature)
    },
    changed(deviceKey, productId) {
      const key = deps.normalizeKey(deviceKey)
      if (key === '') return false
      const { widgets, signature } = signatureOf(key, productId, deps.hardware(), now())
      return widgets.length === 0 || lastSent.get(key) !== signature
    },
    forget(deviceKey) {
      lastSent.delete(deps.normalizeKey(deviceKey))
    },
  }
}

export interface RefreshTimers {
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(handle: unknown): void
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  /** Wall-clock milliseconds. */
  now(): number
}

/** The page's own timers and wall clock. */
export const realRefreshTimers: RefreshTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
}

export interface NativeWidgetRefreshOptions {
  isActive(): boolean
  /** The active theme has visible widgets. */
  needsSensorRefresh(): boolean
  /** The value signature differs from the last one pushed. */
  shouldPush(): boolean
  pushOverlay(force: boolean): Promise<unknown>
  sensorIntervalMs?: number
  timers?: RefreshTimers
}

export interface NativeWidgetRefresh {
  start(): void
  stop(): void
  flush(): void
}

/**
 * Keeps the patches over a natively played clip current: a timer just after
 * each turn of the wall-clock second asks for a push (time widgets), new
 * readings ask at once through `flush`, and a push that failed is asked for
 * again once the sensor interval has passed. Nothing wakes in between. One
 * push runs at a time, and a request made meanwhile runs once after it.
 */
export function createNativeWidgetRefresh(opts: NativeWidgetRefreshOptions): NativeWidgetRefresh {
  const timers = opts.timers ?? realRefreshTimers
  const interval = opts.sensorIntervalMs ?? 250
  let ticker: unknown = null
  let retry: unknown = null
  let queued: unknown = null
  let queuedForce = false
  let running = false
  let rerun = false
  let rerunForce = false

  function request(force: boolean): void {
    if (!force && !opts.shouldPush()) return
    queuedForce ||= force
    if (queued !== null) return
    queued = timers.setTimeout(() => {
      queued = null
      const f = queuedForce
      queuedForce = false
      void run(f)
    }, 0)
  }

  function retryLater(): void {
    if (retry !== null || ticker === null) return
    retry = timers.setTimeout(() => {
      retry = null
      if (opts.isActive() && opts.needsSensorRefresh()) request(false)
    }, interval)
  }

  async function run(force: boolean): Promise<void> {
    if (!opts.isActive()) return
    if (running) {
      rerun = true
      rerunForce ||= force
      return
    }
    running = true
    try {
      await opts.pushOverlay(force)
    } catch {
      retryLater()
    } finally {
      running = false
    }
    if (rerun) {
      const f = rerunForce
      rerun = false
      rerunForce = false
      await run(f)
    }
  }

  function tickNextSecond(): void {
    ticker = timers.setTimeout(() => {
      if (opts.isActive() && opts.needsSensorRefresh()) request(false)
      tickNextSecond()
    }, msUntilNextSecond(timers.now()))
  }

  function clearPending(): void {
    for (const h of [queued, retry]) if (h !== null) timers.clearTimeout(h)
    queued = null
    retry = null
    queuedForce = false
    rerun = false
    rerunForce = false
  }

  function stop(): void {
    if (ticker !== null) timers.clearTimeout(ticker)
    ticker = null
    clearPending()
  }

  return {
    start() {
      stop()
      if (opts.needsSensorRefresh()) tickNextSecond()
    },
    stop,
    flush() {
      request(true)
    },
  }
}
