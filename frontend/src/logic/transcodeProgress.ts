// The loading indicator of a clip being prepared: its bar and its label, and
// one shared listener for the progress events however many indicators show.
export interface TranscodeProgress {
  percent?: number | null
  message?: string | null
}

export const TRANSCODE_FALLBACK_KEY = 'device.themesMp4Processing'
/** A determinate bar never looks empty. */
export const TRANSCODE_BAR_MIN_PCT = 4

export interface TranscodeIndicator {
  /** null: the bar runs without telling how far. */
  percent: number | null
  /** Width of the determinate bar in percent. */
  barPct: number
  /** The rounded percentage with "%", empty while indeterminate. */
  percentText: string
  labelKey: string
}

export const messageKey = (message: string) => (message.startsWith('device.') ? message : `device.${message}`)

/** `translated(key)` answers whether the key has a text. */
export function transcodeIndicator(message: string, percent: unknown, translated: (key: string) => boolean): TranscodeIndicator {
  const key = messageKey(message)
  const known = typeof percent === 'number' && Number.isFinite(percent) && percent > 0
  const p = known ? Math.min(100, Math.max(0, percent as number)) : null
  return {
    percent: p,
    barPct: p === null ? 100 : Math.max(TRANSCODE_BAR_MIN_PCT, p),
    percentText: p === null ? '' : `${Math.round(p)}%`,
    labelKey: translated(key) ? key : TRANSCODE_FALLBACK_KEY,
  }
}

/** The progress message of a clip the back end does not convert for its length. */
export const CLIP_TOO_LONG_MESSAGE = 'themesMp4TooLong'
/** The back end's error text for it begins so. */
const CLIP_TOO_LONG_TEXT = '视频过长'
/** The longest clip the back end converts, in minutes (its TRANSCODE_MAX_SECONDS). */
export const CLIP_MAX_MINUTES = 10

export interface ClipFailureNotice {
  labelKey: string
  params: Record<string, number>
  /** The back end's own text. */
  reason: string
}

/**
 * What the preview says of a clip that could not be prepared: why, when the
 * last progress message or the error itself tells, and the error's text.
 */
export function clipFailureNotice(lastMessage: string, reason: string): ClipFailureNotice {
  const tooLong = messageKey(lastMessage) === messageKey(CLIP_TOO_LONG_MESSAGE) || reason.startsWith(CLIP_TOO_LONG_TEXT)
  return {
    labelKey: tooLong ? messageKey(CLIP_TOO_LONG_MESSAGE) : 'device.themesMp4Failed',
    params: { minutes: CLIP_MAX_MINUTES },
    reason,
  }
}

/**
 * What a preview's loading layer stands at: a medium other than a clip
 * being prepared; a clip's conversion running; its end on show; the clip
 * then read and decoded up to its first frame.
 */
export type LoadingStage = 'preparing' | 'converting' | 'converted' | 'reading'

const END_MESSAGES = new Set(['themesMp4TranscodeDone', 'themesMp4CacheHit', 'themesMp4Ready'])
const CONVERTING_MESSAGES = new Set(['themesMp4Transcoding', 'themesMp4TranscodingSystem', 'themesMp4FallbackEncoder'])

/**
 * Whether an event says a clip is being converted (not answered from the
 * cache, nor found fit as it is): only then does a preview say so.
 */
export function isConversionProgress(payload: TranscodeProgress | null | undefined): boolean {
  const m = typeof payload?.message === 'string' ? payload.message.replace(/^device\./, '') : ''
  return CONVERTING_MESSAGES.has(m)
}

/**
 * The progress once the preparation has answered: at its end, whatever
 * events are still on their way (they travel apart from the answer).
 */
export function endedTranscodeProgress(state: { message: string }): { message: string; percent: number } {
  const m = state.message.replace(/^device\./, '')
  const message = END_MESSAGES.has(m) ? m : CONVERTING_MESSAGES.has(m) ? 'themesMp4TranscodeDone' : 'themesMp4Ready'
  return { message, percent: 100 }
}

export interface LoadingLayer {
  labelKey: string
  /** The conversion's bar; null where none was shown. */
  bar: Omit<TranscodeIndicator, 'labelKey'> | null
}

/**
 * What the layer shows at a stage. `progress` is the conversion shown in
 * this layer, null when there was none (a medium already prepared): its
 * bar, once ended, stays full while the clip is read.
 */
export function loadingLayer(
  stage: LoadingStage,
  progress: { message: string; percent: number | null } | null,
  translated: (key: string) => boolean,
): LoadingLayer {
  if (stage === 'preparing') return { labelKey: 'device.themesWarmupPreparing', bar: null }
  if (stage === 'reading') return { labelKey: 'device.themesMp4Reading', bar: progress ? { percent: 100, barPct: 100, percentText: '' } : null }
  const p = stage === 'converted' ? endedTranscodeProgress(progress ?? { message: '' }) : (progress ?? { message: '', percent: null })
  const { labelKey, ...bar } = transcodeIndicator(p.message, p.percent, translated)
  return { labelKey, bar }
}

/** Folds one event into the indicator's message and percent. */
export function applyTranscodeProgress(
  state: { message: string; percent: number | null },
  payload: TranscodeProgress | null | undefined,
): { message: string; percent: number | null } {
  const message = typeof payload?.message === 'string' && payload.message !== '' ? payload.message : state.message
  const raw = payload?.percent
  return { message, percent: typeof raw === 'number' && Number.isFinite(raw) && raw > 0 ? raw : null }
}

/**
 * Callbacks sharing one listener: the first subscriber starts it, the last
 * to leave stops it; every payload goes to every callback.
 */
export function createSharedListener<T>(listen: (deliver: (payload: T) => void) => Promise<() => void>) {
  const callbacks = new Set<(payload: T) => void>()
  let stop: Promise<(() => void) | null> | null = null
  const deliver = (payload: T) => {
    for (const cb of [...callbacks]) cb(payload)
  }
  return function subscribe(cb: (payload: T) => void): () => void {
    callbacks.add(cb)
    if (!stop) stop = listen(deliver).catch(() => null)
    let left = false
    return () => {
      if (left) return
      left = true
      callbacks.delete(cb)
      if (callbacks.size > 0 || !stop) return
      const pending = stop
      stop = null
      void pending.then((off) => off?.())
    }
  }
}
