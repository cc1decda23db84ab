import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { TftBackgroundSender, type SenderEnv } from './backgroundSender'
import { createBackgroundService, type ConnectedScreen, type ServiceSender } from './backgroundService'
import { IDENTITY_CROP } from './crop'
import { themeMediaKind } from './themeFiles'
import { createViewportRegistry } from './viewportRegistry'

const timers = {
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
  clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
  now: () => Date.now(),
}

function harness<S extends ServiceSender>(createSender: (s: ConnectedScreen) => S) {
  let screens: ConnectedScreen[] = [{ key: 'A', productPid: 1 }]
  const log: string[] = []
  let onScreens = () => {}
  let onReading = () => {}
  let wakeAt: number | null = null
  const service = createBackgroundService<S>({
    normalizeKey: (k) => k.trim(),
    connected: () => screens,
    createSender: (s) => {
      log.push(`create ${s.key}`)
      return createSender(s)
    },
    storedFileName: () => 'a.png',
    migrate: async () => undefined,
    acquireEncoders: () => log.push('pool+'),
    releaseEncoders: () => log.push('pool-'),
    watchScreens: (cb) => {
      onScreens = cb
      return () => (onScreens = () => {})
    },
    watchReadings: (cb) => {
      onReading = cb
      return () => (onReading = () => {})
    },
    lastWakeAt: () => wakeAt,
    timers,
    warn: (t) => log.push(`warn ${t}`),
  })
  return {
    service,
    log,
    setScreens: (s: ConnectedScreen[]) => {
      screens = s
      onScreens()
    },
    reading: () => onReading(),
    setWake: (t: number) => (wakeAt = t),
  }
}

function fakeSender(log: string[], key: string): ServiceSender {
  return {
    applyTheme: async (f) => void log.push(`apply ${key} ${f}`),
    stop: () => log.push(`stop ${key}`),
    stopForForegroundHandoff: () => log.push(`handoff ${key}`),
    resumeAfterSystemSleep: async () => void log.push(`resume ${key}`),
    onReadings: () => log.push(`flush ${key}`),
    settled: async () => undefined,
  }
}

function withFakes() {
  const log: string[] = []
  const h = harness((s) => fakeSender(log, s.key))
  return { ...h, log: new Proxy(h.log, {}), events: log, all: () => [...h.log, ...log] }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('background service', () => {
  it('starts once, reconciles at once and every 2000 ms, and stops every sender', async () => {
    const h = withFakes()
    h.service.start()
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(h.log).toEqual(['pool+', 'create A'])
    expect(h.events).toEqual(['apply A a.png'])
    await vi.advanceTimersByTimeAsync(4000)
    expect(h.events.filter((e) => e.startsWith('apply'))).toHaveLength(3)
    h.service.stop()
    expect(h.events.at(-1)).toBe('stop A')
    expect(h.log.at(-1)).toBe('pool-')
  })

  it('stops the sender of a screen that left, creates one for a screen that came', async () => {
    const h = withFakes()
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    h.setScreens([{ key: 'B', productPid: 1 }])
    await vi.advanceTimersByTimeAsync(0)
    expect(h.events).toContain('stop A')
    expect(h.log).toContain('create B')
  })

  it('hands a claimed screen over, leaves it alone, and takes it back on release', async () => {
    const h = withFakes()
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    await h.service.claim(' A ')
    expect(h.events.at(-1)).toBe('handoff A')
    h.service.applyInBackground('A')
    await vi.advanceTimersByTimeAsync(6000)
    expect(h.events.at(-1)).toBe('handoff A')
    expect(h.log.filter((l) => l === 'create A')).toHaveLength(1)
    h.service.release('A')
    await vi.advanceTimersByTimeAsync(0)
    expect(h.log.filter((l) => l === 'create A')).toHaveLength(2)
    expect(h.events.at(-1)).toBe('apply A a.png')
  })

  it('runs one reconcile at a time and once more for calls made meanwhile', async () => {
    const h = withFakes()
    let calls = 0
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    const sender = h.service.senderOf('A') as ServiceSender
    let open!: () => void
    sender.applyTheme = () => {
      calls++
      return new Promise<void>((r) => (open = r))
    }
    const first = h.service.reconcile()
    void h.service.reconcile()
    void h.service.reconcile()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toBe(1)
    open()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toBe(2)
    open()
    await first
    expect(calls).toBe(2)
  })

  it('flushes the patches of unclaimed senders after each reading', async () => {
    const h = withFakes()
    h.setScreens([
      { key: 'A', productPid: 1 },
      { key: 'B', productPid: 1 },
    ])
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    await h.service.claim('B')
    h.reading()
    expect(h.events.filter((e) => e.startsWith('flush'))).toEqual(['flush A'])
  })

  it('wake resumes every sender, then reconciles; the visible resume waits 1200 ms and keeps 4 s from the last', async () => {
    const h = withFakes()
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    await h.service.resumeAfterWake()
    expect(h.events.slice(-2)).toEqual(['resume A', 'apply A a.png'])
    const resumes = () => h.events.filter((e) => e.startsWith('resume')).length
    h.service.resumeAfterVisible()
    await vi.advanceTimersByTimeAsync(1200)
    expect(resumes()).toBe(1) // within 4 s of the wake
    await vi.advanceTimersByTimeAsync(4000)
    h.service.resumeAfterVisible()
    await vi.advanceTimersByTimeAsync(1000)
    h.service.resumeAfterVisible() // restarts the timer
    await vi.advanceTimersByTimeAsync(1199)
    expect(resumes()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(resumes()).toBe(2)
    h.setWake(Date.now())
    await vi.advanceTimersByTimeAsync(1000)
    h.service.resumeAfterVisible()
    await vi.advanceTimersByTimeAsync(1200)
    expect(resumes()).toBe(2) // the wake handler's own time counts too
  })
})

describe('claim, adopt and release with real senders', () => {
  function real() {
    const commands: string[] = []
    const registry = createViewportRegistry({
      start: async (k) => void commands.push(`start ${k}`),
      stop: async (k) => void commands.push(`stop ${k}`),
      postJpeg: async () => void commands.push('jpeg'),
    })
    let acquireGate: Promise<void> | null = null
    let claimedTest: (key: string) => boolean = () => false
    const h = harness(
      (s) =>
        new TftBackgroundSender({
          key: s.key,
          isClaimed: () => claimedTest(s.key),
          storedTheme: () => ({ fileName: 'a.png', rotation: 0, crop: { ...IDENTITY_CROP }, widgets: [] }),
          kindOf: themeMediaKind,
          viewport: {
            holdCount: () => registry.holdCount(s.key),
            acquire: async () => {
              if (acquireGate) await acquireGate
              await registry.acquire(s.key, { width: 8, height: 8, imageFormat: 1, rgb888Bgr: false })
            },
            release: () => registry.release(s.key),
            post: (b) => registry.postJpeg(s.key, b),
          },
          native: {
            start: async () => {},
            switch: async () => {},
            setCrop: async () => {},
            stop: async () => {},
            pushWidgets: async () => {},
            widgetsChanged: () => false,
          },
          painter: {
            warmUp: async () => {},
            gifFrameDue: () => false,
            gifMsUntilNext: () => 100,
            render: async () => new Uint8Array([1]),
            dispose: () => {},
          },
          widgetSignature: () => '',
          timers,
          warn: (t) => commands.push(`warn ${t}`),
        } satisfies SenderEnv),
    )
    claimedTest = (key) => h.service.isClaimed(key)
    return { ...h, registry, commands, gate: (p: Promise<void> | null) => (acquireGate = p) }
  }

  it('the page adopts the sender’s session, and the next sender adopts it back: one start, no stop', async () => {
    const h = real()
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(h.commands).toEqual(['start A', 'jpeg'])
    await h.service.claim('A')
    expect(h.registry.holdCount('A')).toBe(1) // the page adopts this hold
    h.service.release('A')
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.service.senderOf('A')?.viewportAdopted).toBe(true)
    expect(h.commands.filter((c) => c.startsWith('start') || c.startsWith('stop'))).toEqual(['start A'])
    expect(h.commands.at(-1)).toBe('jpeg')
  })

  it('a page opening while the first start awaits its session: the claim waits, one holder, no frame after it', async () => {
    const h = real()
    let open!: () => void
    h.gate(new Promise<void>((r) => (open = r)))
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    let claimed = false
    const claim = h.service.claim('A').then(() => (claimed = true))
    await vi.advanceTimersByTimeAsync(100)
    expect(claimed).toBe(false)
    open()
    await claim
    await vi.advanceTimersByTimeAsync(5000)
    expect(h.registry.holdCount('A')).toBe(1)
    expect(h.commands).toEqual(['start A'])
    expect(h.service.senderOf('A')).toBeUndefined()
  })

  it('a screen leaving while the first start awaits its session: the session is stopped again', async () => {
    const h = real()
    let open!: () => void
    h.gate(new Promise<void>((r) => (open = r)))
    h.service.start()
    await vi.advanceTimersByTimeAsync(0)
    h.setScreens([])
    await vi.advanceTimersByTimeAsync(0)
    open()
    await vi.advanceTimersByTimeAsync(5000)
    expect(h.registry.holdCount('A')).toBe(0)
    expect(h.commands).toEqual(['start A', 'stop A'])
  })
})
