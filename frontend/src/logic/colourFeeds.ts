// The audio spectrum and screen colour feeds of the curtain effects. The back
// end samples; a feed starts its capture for the first user, polls it while
// users remain, and stops it when the last one lets go. Users are counted,
// not owned, so engines can hand a running feed to each other.
import type { ScreenSnapshot } from './curtainEffects'
import { createPollLoop, realTimers, type LoopTimers, type PollLoop } from './pollLoop'

export const AUDIO_POLL_INTERVAL_MS = 90
export const SCREEN_POLL_INTERVAL_MS = 120
export const SPECTRUM_SMOOTHING = 0.6
export const AUDIO_START_TIMEOUT_MS = 3000
export const SCREEN_SAMPLE_ROWS = 25
export const SCREEN_SAMPLE_COLS = 25
export const SCREEN_SAMPLE_FREQUENCY = 60

export interface FeedApi {
  startAudioCapture(): Promise<unknown>
  stopAudioCapture(): Promise<unknown>
  getAudioSpectrum(): Promise<unknown>
  startScreenCaptureFull(rows: number, cols: number, frequency: number): Promise<unknown>
  stopScreenCapturePreview(): Promise<unknown>
  getScreenColorsSnapshot(): Promise<unknown>
}

/** Where the feeds publish what they read. */
export interface FeedSink {
  spectrum(v: number[]): void
  snapshot(s: ScreenSnapshot | null): void
}

export type UpdateHook = () => void

export interface ColourFeeds {
  acquireAudioFeed(hook?: UpdateHook): Promise<boolean>
  releaseAudioFeed(): void
  acquireScreenFeed(hook?: UpdateHook): Promise<boolean>
  releaseScreenFeed(): void
  releaseAllFeeds(): Promise<void>
  isAudioFeedInUse(): boolean
  isScreenFeedInUse(): boolean
}

/** Each element moves 60 % of the way to the new answer; a new length is taken as it is. */
export function smoothSpectrum(previous: readonly number[], answer: readonly number[]): number[] {
  if (previous.length !== answer.length) return answer.slice()
  return answer.map((v, i) => previous[i] * (1 - SPECTRUM_SMOOTHING) + v * SPECTRUM_SMOOTHING)
}

/** A usable spectrum answer: a non-empty list of numbers. */
export function readSpectrum(answer: unknown): number[] | null {
  if (!Array.isArray(answer) || answer.length === 0) return null
  return answer.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0))
}

/** A usable snapshot answer: [rows > 0, cols > 0, [colours…], …]. */
export function readSnapshot(answer: unknown): ScreenSnapshot | null {
  if (!Array.isArray(answer) || answer.length < 3) return null
  const [rows, cols, colors] = answer
  if (!(typeof rows === 'number' && rows > 0) || !(typeof cols === 'number' && cols > 0) || !Array.isArray(colors))
    return null
  return { rows, cols, colors: colors.filter((c): c is number[] => Array.isArray(c)) }
}

interface FeedState {
  users: number
  started: boolean
  /** Changes whenever the feed goes idle, so a start that answers late knows it is stale. */
  epoch: number
  poll: PollLoop | null
}

export function createColourFeeds(
  api: FeedApi,
  sink: FeedSink,
  timers: LoopTimers = realTimers,
  startTimeoutMs = AUDIO_START_TIMEOUT_MS,
): ColourFeeds {
  const audio: FeedState = { users: 0, started: false, epoch: 0, poll: null }
  const screen: FeedState = { users: 0, started: false, epoch: 0, poll: null }
  let previous: number[] = []

  const audioPoll = (hook?: UpdateHook) => async () => {
    let answer: unknown
    try {
      answer = await api.getAudioSpectrum()
    } catch {
      return
    }
    const v = readSpectrum(answer)
    if (!v || audio.poll === null) return
    previous = smoothSpectrum(previous, v)
    sink.spectrum(previous)
    hook?.()
  }

  const screenPoll = (hook?: UpdateHook) => async () => {
    let answer: unknown
    try {
      answer = await api.getScreenColorsSnapshot()
    } catch {
      return
    }
    const snap = readSnapshot(answer)
    if (!snap || screen.poll === null) return
    sink.snapshot(snap)
    hook?.()
  }

  function startPoll(f: FeedState, poll: () => Promise<void>, periodMs: number): void {
    f.poll = createPollLoop(poll, periodMs, timers)
    f.poll.start()
  }

  function stopPoll(f: FeedState): void {
    f.poll?.stop()
    f.poll = null
  }

  function clearAudio(): void {
    previous = []
    sink.spectrum([])
  }

  // Idle: no users, no poll, nothing shown; a start still on its way is stale.
  function goIdle(f: FeedState): void {
    f.users = 0
    f.epoch++
    stopPoll(f)
    if (f === audio) clearAudio()
    else sink.snapshot(null)
  }

  // A start that answered for nobody (the feed went idle while it was on its
  // way) is stopped again, so no capture runs without an owner; unless a new
  // user has come since, whose own start is on its way or done.
  function stopIfOwnerless(f: FeedState, stop: () => Promise<unknown>): void {
    if (f.users === 0 && !f.started) void stop().catch(() => undefined)
  }

  function withTimeout(p: Promise<unknown>, ms: number): Promise<'ok' | 'failed' | 'timeout'> {
    return new Promise((resolve) => {
      const timer = timers.setTimeout(() => resolve('timeout'), ms)
      p.then(
        () => {
          timers.clearTimeout(timer)
          resolve('ok')
        },
        () => {
          timers.clearTimeout(timer)
          resolve('failed')
        },
      )
    })
  }

  async function acquireAudioFeed(hook?: UpdateHook): Promise<boolean> {
    audio.users++
    if (audio.users > 1) {
      if (hook && audio.poll === null) startPoll(audio, audioPoll(hook), AUDIO_POLL_INTERVAL_MS)
      return true
    }
    const epoch = audio.epoch
    if (!audio.started) {
      audio.started = true
      const start = api.startAudioCapture()
      const outcome = await withTimeout(start, startTimeoutMs)
      if (outcome === 'timeout') {
        // Stop it again should it still answer; unless someone started it afresh by then.
        start.then(() => stopIfOwnerless(audio, api.stopAudioCapture), () => undefined)
      }
      if (outcome !== 'ok') {
        if (epoch === audio.epoch) {
          audio.started = false
          goIdle(audio)
        }
        return false
      }
      if (epoch !== audio.epoch) {
        stopIfOwnerless(audio, api.stopAudioCapture)
        return false
      }
    }
    if (audio.poll === null) startPoll(audio, audioPoll(hook), AUDIO_POLL_INTERVAL_MS)
    return true
  }

  function releaseAudioFeed(): void {
    if (audio.users <= 0) return
    audio.users--
    if (audio.users > 0) return
    goIdle(audio)
    if (audio.started) {
      audio.started = false
      void api.stopAudioCapture().catch(() => undefined)
    }
  }

  async function acquireScreenFeed(hook?: UpdateHook): Promise<boolean> {
    screen.users++
    if (screen.users > 1) {
      if (hook && screen.poll === null) startPoll(screen, screenPoll(hook), SCREEN_POLL_INTERVAL_MS)
      return true
    }
    const epoch = screen.epoch
    try {
      await api.startScreenCaptureFull(SCREEN_SAMPLE_ROWS, SCREEN_SAMPLE_COLS, SCREEN_SAMPLE_FREQUENCY)
    } catch {
      if (epoch === screen.epoch) {
        screen.started = false
        goIdle(screen)
      }
      return false
    }
    if (epoch !== screen.epoch) {
      stopIfOwnerless(screen, api.stopScreenCapturePreview)
      return false
    }
    screen.started = true
    if (screen.poll === null) startPoll(screen, screenPoll(hook), SCREEN_POLL_INTERVAL_MS)
    return true
  }

  function releaseScreenFeed(): void {
    if (screen.users <= 0) return
    screen.users--
    if (screen.users > 0) return
    goIdle(screen)
    if (screen.started) {
      screen.started = false
      void api.stopScreenCapturePreview().catch(() => undefined)
    }
  }

  async function releaseAllFeeds(): Promise<void> {
    goIdle(audio)
    goIdle(screen)
    if (audio.started) {
      audio.started = false
      await api.stopAudioCapture().catch(() => undefined)
    }
    if (screen.started) {
      screen.started = false
      await api.stopScreenCapturePreview().catch(() => undefined)
    }
  }

  return {
    acquireAudioFeed,
    releaseAudioFeed,
    acquireScreenFeed,
    releaseScreenFeed,
    releaseAllFeeds,
    isAudioFeedInUse: () => audio.users > 0,
    isScreenFeedInUse: () => screen.users > 0,
  }
}
