import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  AUDIO_START_TIMEOUT_MS,
  createColourFeeds,
  readSnapshot,
  smoothSpectrum,
  type FeedApi,
} from './colourFeeds'
import type { ScreenSnapshot } from './curtainEffects'

const timers = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

function deferred<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

function setup(over: Partial<FeedApi> = {}) {
  const calls: string[] = []
  let spectrumAnswer: unknown = [1, 2, 3, 4, 5, 6, 7, 8]
  let snapshotAnswer: unknown = [2, 2, [[1, 2, 3], [4, 5, 6], [7, 8, 9], [0, 0, 0]]]
  const api: FeedApi = {
    startAudioCapture: async () => void calls.push('start audio'),
    stopAudioCapture: async () => void calls.push('stop audio'),
    getAudioSpectrum: async () => (calls.push('spectrum'), spectrumAnswer),
    startScreenCaptureFull: async (r, c, f) => void calls.push(`start screen ${r}x${c}@${f}`),
    stopScreenCapturePreview: async () => void calls.push('stop screen'),
    getScreenColorsSnapshot: async () => (calls.push('snapshot'), snapshotAnswer),
    ...over,
  }
  const seen = { spectrum: [] as number[][], snapshot: [] as (ScreenSnapshot | null)[] }
  const feeds = createColourFeeds(api, { spectrum: (v) => seen.spectrum.push(v), snapshot: (s) => seen.snapshot.push(s) }, timers)
  return {
    feeds,
    calls,
    seen,
    count: (what: string) => calls.filter((c) => c === what).length,
    setSpectrum: (v: unknown) => (spectrumAnswer = v),
    setSnapshot: (v: unknown) => (snapshotAnswer = v),
  }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('audio feed', () => {
  it('is counted: the capture and its 90 ms poll run until the last user lets go', async () => {
    const t = setup()
    const hook = vi.fn()
    expect(await t.feeds.acquireAudioFeed(hook)).toBe(true)
    expect(await t.feeds.acquireAudioFeed()).toBe(true)
    expect(t.count('start audio')).toBe(1)
    await vi.advanceTimersByTimeAsync(900)
    expect(t.count('spectrum')).toBeGreaterThanOrEqual(10)
    expect(hook).toHaveBeenCalled()
    t.feeds.releaseAudioFeed()
    expect(t.feeds.isAudioFeedInUse()).toBe(true)
    const polls = t.count('spectrum')
    await vi.advanceTimersByTimeAsync(300)
    expect(t.count('spectrum')).toBeGreaterThan(polls)
    t.feeds.releaseAudioFeed()
    expect(t.feeds.isAudioFeedInUse()).toBe(false)
    expect(t.count('stop audio')).toBe(1)
    expect(t.seen.spectrum.at(-1)).toEqual([])
    const after = t.count('spectrum')
    await vi.advanceTimersByTimeAsync(500)
    expect(t.count('spectrum')).toBe(after)
    // A release with no users changes nothing.
    t.feeds.releaseAudioFeed()
    expect(t.count('stop audio')).toBe(1)
  })

  it('a start slower than 3000 ms answers false, leaves the feed idle, and is stopped when it answers', async () => {
    const start = deferred()
    const t = setup({ startAudioCapture: () => start.promise })
    const acquired = t.feeds.acquireAudioFeed(vi.fn())
    await vi.advanceTimersByTimeAsync(AUDIO_START_TIMEOUT_MS)
    expect(await acquired).toBe(false)
    expect(t.feeds.isAudioFeedInUse()).toBe(false)
    expect(t.count('stop audio')).toBe(0)
    start.resolve('音频捕获已启动')
    await vi.advanceTimersByTimeAsync(500)
    // Nobody owns the capture that started late: it is stopped, and nothing polls it.
    expect(t.count('stop audio')).toBe(1)
    expect(t.count('spectrum')).toBe(0)
  })

  it('a late start is left alone when a new user has started the capture since', async () => {
    const first = deferred()
    let n = 0
    const t = setup({ startAudioCapture: () => (n++ === 0 ? first.promise : Promise.resolve('ok')) })
    const a = t.feeds.acquireAudioFeed()
    await vi.advanceTimersByTimeAsync(AUDIO_START_TIMEOUT_MS)
    expect(await a).toBe(false)
    expect(await t.feeds.acquireAudioFeed()).toBe(true)
    first.resolve('ok')
    await vi.advanceTimersByTimeAsync(200)
    expect(t.count('stop audio')).toBe(0)
    expect(t.feeds.isAudioFeedInUse()).toBe(true)
  })

  it('a release while the start is on its way stops the capture and starts no poll', async () => {
    const start = deferred()
    const t = setup({ startAudioCapture: () => start.promise })
    const a = t.feeds.acquireAudioFeed()
    t.feeds.releaseAudioFeed()
    start.resolve('ok')
    expect(await a).toBe(false)
    await vi.advanceTimersByTimeAsync(300)
    expect(t.count('spectrum')).toBe(0)
    expect(t.count('stop audio')).toBeGreaterThanOrEqual(1)
  })

  it('a failed start answers false with no users; a second user arriving meanwhile brings the poll at once', async () => {
    const start = deferred()
    const t = setup({ startAudioCapture: () => start.promise })
    const a = t.feeds.acquireAudioFeed()
    expect(await t.feeds.acquireAudioFeed(vi.fn())).toBe(true)
    await vi.advanceTimersByTimeAsync(100)
    expect(t.count('spectrum')).toBeGreaterThan(0)
    start.reject('poisoned')
    expect(await a).toBe(false)
    expect(t.feeds.isAudioFeedInUse()).toBe(false)
    const polls = t.count('spectrum')
    await vi.advanceTimersByTimeAsync(300)
    expect(t.count('spectrum')).toBe(polls)
  })

  it('smooths answers, takes a new length as it is, skips bad answers and failures', async () => {
    const t = setup()
    t.setSpectrum([1, 1])
    await t.feeds.acquireAudioFeed()
    await vi.advanceTimersByTimeAsync(10)
    t.setSpectrum([0, 2])
    await vi.advanceTimersByTimeAsync(90)
    t.setSpectrum([])
    await vi.advanceTimersByTimeAsync(90)
    t.setSpectrum('nonsense')
    await vi.advanceTimersByTimeAsync(90)
    t.setSpectrum([5, 5, 5])
    await vi.advanceTimersByTimeAsync(90)
    expect(t.seen.spectrum.map((v) => v.map((x) => +x.toFixed(3)))).toEqual([
      [1, 1],
      [0.4, 1.6],
      [5, 5, 5],
    ])
  })

  it.each([
    ['first answer', [], [2, 4], [2, 4]],
    ['blend 60 % towards the answer', [1, 1], [0, 2], [0.4, 1.6]],
    ['a new length replaces', [1, 1], [3, 3, 3], [3, 3, 3]],
  ])('smoothing: %s', (_name, prev, answer, out) => {
    expect(smoothSpectrum(prev, answer).map((x) => +x.toFixed(6))).toEqual(out)
  })
})

describe('screen feed', () => {
  it('samples 25 x 25 at frequency 60, polls every 120 ms, and stops with the last user', async () => {
    const t = setup()
    expect(await t.feeds.acquireScreenFeed(vi.fn())).toBe(true)
    expect(t.calls[0]).toBe('start screen 25x25@60')
    await vi.advanceTimersByTimeAsync(360)
    expect(t.count('snapshot')).toBe(4)
    expect(t.seen.snapshot.at(-1)).toEqual({ rows: 2, cols: 2, colors: [[1, 2, 3], [4, 5, 6], [7, 8, 9], [0, 0, 0]] })
    t.feeds.releaseScreenFeed()
    expect(t.count('stop screen')).toBe(1)
    expect(t.seen.snapshot.at(-1)).toBeNull()
  })

  it('a failed start answers false and leaves it idle', async () => {
    const t = setup({ startScreenCaptureFull: () => Promise.reject('启动整屏捕获失败: no display') })
    expect(await t.feeds.acquireScreenFeed()).toBe(false)
    expect(t.feeds.isScreenFeedInUse()).toBe(false)
    t.feeds.releaseScreenFeed()
    expect(t.count('stop screen')).toBe(0)
  })

  it('a start that answers after its user let go is stopped again', async () => {
    const start = deferred()
    const t = setup({ startScreenCaptureFull: () => start.promise })
    const a = t.feeds.acquireScreenFeed()
    t.feeds.releaseScreenFeed()
    start.resolve(null)
    expect(await a).toBe(false)
    expect(t.count('stop screen')).toBe(1)
    await vi.advanceTimersByTimeAsync(300)
    expect(t.count('snapshot')).toBe(0)
  })

  it.each([
    ['good', [1, 2, [[1, 2, 3], [4, 5, 6]]], true],
    ['no rows', [0, 25, []], false],
    ['colours not a list', [25, 25, 'x'], false],
    ['too short', [25, 25], false],
    ['not a list', null, false],
  ])('snapshot answer %s', (_name, answer, ok) => {
    expect(readSnapshot(answer) !== null).toBe(ok)
  })
})

describe('releasing all feeds', () => {
  it('stops both captures and polls and forgets the data', async () => {
    const t = setup()
    await t.feeds.acquireAudioFeed()
    await t.feeds.acquireAudioFeed()
    await t.feeds.acquireScreenFeed()
    await t.feeds.releaseAllFeeds()
    expect([t.count('stop audio'), t.count('stop screen')]).toEqual([1, 1])
    expect([t.feeds.isAudioFeedInUse(), t.feeds.isScreenFeedInUse()]).toEqual([false, false])
    const polls = t.calls.length
    await vi.advanceTimersByTimeAsync(500)
    expect(t.calls.length).toBe(polls)
    await t.feeds.releaseAllFeeds()
    expect([t.count('stop audio'), t.count('stop screen')]).toEqual([1, 1])
  })
})
