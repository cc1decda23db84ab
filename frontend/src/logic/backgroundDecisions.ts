// The background sender's choices, apart from their effects: what a theme
// change asks for, when a failed start may be tried again, how the viewport
// session is held, what a step does once an await let the world move on, and
// when a resume runs.
import type { ThemeMediaKind } from './themeFiles'
import { msUntilNextSecond } from './widgets'

export const BACKGROUND_RECONCILE_MS = 2000
export const WARMUP_RETRY_BACKOFF_MS = 30_000
export const STILL_KEEPALIVE_MS = 1000 / 18
export const GIF_PUMP_MIN_MS = 16
export const WIDGET_TIMER_TIME_MS = 1000
export const WIDGET_TIMER_MS = 2500
export const VISIBLE_RESUME_DELAY_MS = 1200
export const VISIBLE_RESUME_GUARD_MS = 4000

/** The text key of a start: file name, rotation and crop key. */
export function failureKey(fileName: string, rotation: number, cropKey: string): string {
  return `${fileName}:${rotation}:${cropKey}`
}

export interface SenderShown {
  claimed: boolean
  stopped: boolean
  fileName: string
  rotation: number
  cropKey: string
  lastFailureKey: string
  lastFailureAt: number
}

export interface ThemeRequest {
  fileName: string
  rotation: number
  cropKey: string
  now: number
}

export type ApplyAction =
  | 'claimed'
  | 'empty'
  | 'backoff'
  | 'unchanged'
  | 'crop'
  | 'start'
  | 'switch'
  | 'rotate'

/** What `applyTheme` does for a stored theme, given what the sender shows. */
export function decideApplyTheme(s: SenderShown, r: ThemeRequest): ApplyAction {
  if (s.claimed) return 'claimed'
  if (r.fileName === '') return 'empty'
  const key = failureKey(r.fileName, r.rotation, r.cropKey)
  // A start or switch that failed is not tried again for 30 s unless the
  // file, rotation or crop changed (a failed switch keeps the old content).
  if (key === s.lastFailureKey && r.now - s.lastFailureAt < WARMUP_RETRY_BACKOFF_MS) return 'backoff'
  if (s.stopped) return 'start'
  if (r.fileName !== s.fileName) return 'switch'
  const rotated = r.rotation !== s.rotation
  const cropped = r.cropKey !== s.cropKey
  if (rotated) return 'rotate'
  if (cropped) return 'crop'
  return 'unchanged'
}

export type HoldAction = 'keep' | 'adopt' | 'acquire'

/** Holding the session: adopt one that others hold, else take a hold of our own. */
export function decideHold(held: boolean, holdCount: number): HoldAction {
  if (held) return 'keep'
  return holdCount > 0 ? 'adopt' : 'acquire'
}

export type StepOutcome = 'go' | 'handoff' | 'abandon'

/**
 * After an await: carry on while the sender still runs the same start and
 * nobody claimed the screen; a claim leaves what was taken to the page
 * (it adopts it); a stop undoes what this step took.
 */
export function stepOutcome(o: { claimed: boolean; stopped: boolean; sameRun: boolean }): StepOutcome {
  if (o.claimed) return 'handoff'
  if (o.stopped || !o.sameRun) return 'abandon'
  return 'go'
}

/**
 * When the next picture push is due (ms), or null for none. A still picture
 * drawn only on change is repeated by the back end: it is looked at again
 * just after each wall-clock second (its time text), and only when it has
 * widgets; new readings push it at once besides.
 */
export function pumpDelay(
  kind: ThemeMediaKind,
  o: { stopped: boolean; nativeActive: boolean; gifMsUntilNext: number },
  still: { encodeOnChange: boolean; widgets: number; now: number } = { encodeOnChange: false, widgets: 0, now: 0 },
): number | null {
  if (o.stopped) return null
  if (kind === 'mp4') return null
  if (kind === 'gif') return Math.max(GIF_PUMP_MIN_MS, o.gifMsUntilNext)
  if (!still.encodeOnChange) return STILL_KEEPALIVE_MS
  if (still.widgets === 0) return null
  return msUntilNextSecond(still.now)
}

export type WidgetPlan = { kind: 'none' } | { kind: 'native' } | { kind: 'timer'; ms: number }

/** How a sender keeps its widgets current. */
export function planWidgetRefresh(o: {
  stopped: boolean
  nativeActive: boolean
  kind: ThemeMediaKind
  visibleCount: number
  hasTimeWidget: boolean
}): WidgetPlan {
  if (o.stopped) return { kind: 'none' }
  if (o.nativeActive) return { kind: 'native' }
  if (o.kind === 'image' || o.visibleCount === 0) return { kind: 'none' }
  return { kind: 'timer', ms: o.hasTimeWidget ? WIDGET_TIMER_TIME_MS : WIDGET_TIMER_MS }
}

export type SleepResume = 'none' | 'restart-native' | 'apply' | 'push'

export function decideSleepResume(o: { stopped: boolean; kind: ThemeMediaKind; viewportHeld: boolean }): SleepResume {
  if (o.stopped) return 'none'
  if (o.kind === 'mp4') return 'restart-native'
  if (!o.viewportHeld) return 'apply'
  return 'push'
}

/** Whether the visibility resume runs now: not during another, not within 4 s of the last. */
export function shouldResumeAfterVisible(o: { resuming: boolean; lastResumeAt: number | null; now: number }): boolean {
  if (o.resuming) return false
  return o.lastResumeAt === null || o.now - o.lastResumeAt >= VISIBLE_RESUME_GUARD_MS
}

/**
 * What a still picture shows: the same key means the same pixels, so the
 * frame is neither drawn nor encoded again (the back end repeats the last
 * one on its own).
 */
export function stillFrameKey(o: { fileName: string; rotation: number; cropKey: string; widgets: string }): string {
  return `${o.fileName}\n${o.rotation}\n${o.cropKey}\n${o.widgets}`
}

export interface ScreenRow {
  key: string
  fileName: string
  rotation: number
  cropKey: string
  widgets: ReadonlyArray<{
    slotIndex?: number
    id: string
    dataSource: string
    style: string
    x: number
    y: number
    fontSize: number
    scale: number
    color: string
    hidden?: boolean
  }>
}

const field = (v: unknown) => (v === undefined || v === null ? '' : String(v))

/** The text the service watches: it changes whenever a connected screen should show something else. */
export function connectedScreensSignature(rows: readonly ScreenRow[]): string {
  return rows
    .map((r) =>
      [
        r.key,
        r.fileName,
        r.rotation,
        r.cropKey,
        r.widgets
          .filter((w) => w.hidden !== true)
          .map((w) =>
            [w.slotIndex, w.id, w.dataSource, w.style, w.x, w.y, w.fontSize, w.scale, w.color, w.hidden ? 1 : 0]
              .map(field)
              .join(':'),
          )
          .join(';'),
      ].join('|'),
    )
    .join('\n')
}
