// The background theme service: one sender for every connected screen that
// no open page claims, kept in step with the connected list and the stored
// themes by a serialised reconcile, handed to a page on its claim and taken
// back on its release, resumed after wake and after a long hidden spell.
import { BACKGROUND_RECONCILE_MS, shouldResumeAfterVisible, VISIBLE_RESUME_DELAY_MS } from './backgroundDecisions'
import type { RefreshTimers } from './widgets'

export interface ServiceSender {
  applyTheme(fileName?: string): Promise<void>
  stop(): void
  stopForForegroundHandoff(): void
  resumeAfterSystemSleep(): Promise<void>
  onReadings(): void
  settled(): Promise<void>
}

export interface ConnectedScreen {
  key: string
  productPid: number
}


export interface BackgroundServiceDeps<S extends ServiceSender> {
  normalizeKey(key: string): string
  connected(): ConnectedScreen[]
  createSender(screen: ConnectedScreen): S
  storedFileName(screen: ConnectedScreen): string
  migrate(screen: ConnectedScreen): Promise<unknown>
  acquireEncoders(): void
  releaseEncoders(): void
  /** Calls back whenever the watched text of the connected screens changes; answers the unwatch. */
  watchScreens(onChange: () => void): () => void
  /** Calls back after each hardware reading; answers the unwatch. */
  watchReadings(onReading: () => void): () => void
  /** When the wake handler last ran (ms), or null. */
  lastWakeAt(): number | null
  timers: RefreshTimers
  warn(text: string): void
}

export function createBackgroundService<S extends ServiceSender>(deps: BackgroundServiceDeps<S>) {
  const claimed = new Set<string>()
  const senders = new Map<string, S>()
  let started = false
  let reconciling: Promise<void> | null = null
  let rerun = false
  let ticker: unknown = null
  let unwatch: Array<() => void> = []
  let visibleTimer: unknown = null
  let resuming = false
  let lastResumeAt: number | null = null

  const isClaimed = (key: string) => claimed.has(deps.normalizeKey(key))

  function handOver(key: string): S | undefined {
    const sender = senders.get(key)
    if (!sender) return undefined
    sender.stopForForegroundHandoff()
    senders.delete(key)
    return sender
  }

  const connectedNow = () => deps.connected().filter((s) => deps.normalizeKey(s.key) !== '')

  /** Stops the senders of screens no longer connected. */
  function prune(): void {
    const live = new Set(connectedNow().map((s) => deps.normalizeKey(s.key)))
    for (const [key, sender] of [...senders]) {
      if (live.has(key)) continue
      sender.stop()
      senders.delete(key)
    }
  }

  async function reconcileOnce(): Promise<void> {
    prune()
    const screens = connectedNow()
    await Promise.all(screens.map((s) => deps.migrate(s).catch(() => undefined)))
    for (const screen of screens) {
      if (!started) return
      const key = deps.normalizeKey(screen.key)
      if (claimed.has(key)) {
        handOver(key)
        continue
      }
      // The list may have changed while the migration ran.
      if (!deps.connected().some((s) => deps.normalizeKey(s.key) === key)) continue
      let sender = senders.get(key)
      if (!sender) {
        sender = deps.createSender({ key, productPid: screen.productPid })
        senders.set(key, sender)
      }
      await sender.applyTheme(deps.storedFileName(screen))
    }
  }

  /** Serialised: a call while one runs makes it run once more. */
  function reconcile(): Promise<void> {
    if (!started) return Promise.resolve()
    // A screen that left is let go of at once, not after a running reconcile.
    prune()
    if (reconciling) {
      rerun = true
      return reconciling
    }
    reconciling = (async () => {
      try {
        do {
          rerun = false
          try {
            await reconcileOnce()
          } catch (e) {
            deps.warn(`[TFT] 后台发送同步失败: ${String(e)}`)
          }
        } while (rerun && started)
      } finally {
        reconciling = null
      }
    })()
    return reconciling
  }

  function start(): void {
    if (started) return
    started = true
    deps.acquireEncoders()
    unwatch = [
      deps.watchScreens(() => void reconcile()),
      deps.watchReadings(() => {
        for (const [key, sender] of senders) if (!claimed.has(key)) sender.onReadings()
      }),
    ]
    ticker = deps.timers.setInterval(() => void reconcile(), BACKGROUND_RECONCILE_MS)
    void reconcile()
  }

  function stop(): void {
    if (!started) return
    started = false
    for (const u of unwatch) u()
    unwatch = []
    if (ticker !== null) deps.timers.clearInterval(ticker)
    ticker = null
    if (visibleTimer !== null) deps.timers.clearTimeout(visibleTimer)
    visibleTimer = null
    for (const sender of senders.values()) sender.stop()
    senders.clear()
    deps.releaseEncoders()
  }

  /** The page takes the screen; resolves once no step of the old sender can touch it any more. */
  async function claim(rawKey: string): Promise<void> {
    const key = deps.normalizeKey(rawKey)
    if (key === '') return
    claimed.add(key)
    const sender = handOver(key)
    if (sender) await sender.settled()
  }

  function release(rawKey: string): void {
    const key = deps.normalizeKey(rawKey)
    if (key === '') return
    claimed.delete(key)
    void reconcile()
  }

  function applyInBackground(rawKey: string): void {
    const key = deps.normalizeKey(rawKey)
    if (key === '' || claimed.has(key)) return
    const sender = senders.get(key)
    if (!sender) {
      void reconcile()
      return
    }
    const screen = deps.connected().find((s) => deps.normalizeKey(s.key) === key)
    if (screen) void sender.applyTheme(deps.storedFileName(screen))
  }

  async function resumeAll(): Promise<void> {
    for (const sender of [...senders.values()]) await sender.resumeAfterSystemSleep()
  }

  /** The wake handler's step: every sender resumes, then the reconcile. */
  async function resumeAfterWake(): Promise<void> {
    lastResumeAt = deps.timers.now()
    await resumeAll()
    await reconcile()
  }

  /** The window shown again after a long hidden spell: one resume, 1200 ms later. */
  function resumeAfterVisible(): void {
    if (!started) return
    if (visibleTimer !== null) deps.timers.clearTimeout(visibleTimer)
    visibleTimer = deps.timers.setTimeout(() => {
      visibleTimer = null
      const wake = deps.lastWakeAt()
      const last = wake === null ? lastResumeAt : Math.max(wake, lastResumeAt ?? wake)
      const now = deps.timers.now()
      if (!shouldResumeAfterVisible({ resuming, lastResumeAt: last, now })) return
      lastResumeAt = now
      resuming = true
      void resumeAll().finally(() => (resuming = false))
    }, VISIBLE_RESUME_DELAY_MS)
  }

  return {
    start,
    stop,
    claim,
    release,
    applyInBackground,
    reconcile,
    resumeAfterWake,
    resumeAfterVisible,
    isClaimed,
    senderOf: (key: string) => senders.get(deps.normalizeKey(key)),
    get running() {
      return started
    },
  }
}

export type BackgroundService = ReturnType<typeof createBackgroundService>
