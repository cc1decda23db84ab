import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WARMUP_RETRY_BACKOFF_MS } from './backgroundDecisions'
import { TftBackgroundSender, type SenderEnv, type StoredTheme } from './backgroundSender'
import { IDENTITY_CROP } from './crop'
import { themeMediaKind } from './themeFiles'
import type { TftWidget } from './widgets'

const WIDGET: TftWidget = {
  id: 'w1',
  dataSource: 'cpu_temp',
  style: 'gauge-01',
  slotIndex: 0,
  x: 0.5,
  y: 0.5,
  fontSize: 28,
  scale: 1,
  color: '#fff',
  activeColor: '#f00',
  inactiveColor: '#300',
}

// A screen's world as the sender sees it: every effect is logged, and any
// command can be held open to let the world move on while it awaits.
function world(initial: Partial<StoredTheme> = {}, encodeOnChange = true) {
  const log: string[] = []
  const theme: StoredTheme = { fileName: 'a.png', rotation: 0, crop: { ...IDENTITY_CROP }, widgets: [], ...initial }
  const held = new Map<string, { promise: Promise<void>; open: () => void; fail: (e: unknown) => void }>()
  const failing = new Set<string>()
  let claimed = false
  let patchesChanged = true
  let holders = 0
  let reading = 40
  const warnings: string[] = []

  async function effect(name: string): Promise<void> {
    log.push(name)
    const gate = held.get(name)
    if (gate) {
      held.delete(name)
      await gate.promise
    }
    if (failing.has(name)) throw new Error(`${name} failed`)
  }

  const env: SenderEnv = {
    key: 'K',
    isClaimed: () => claimed,
    storedTheme: () => ({ ...theme, widgets: [...theme.widgets] }),
    kindOf: themeMediaKind,
    viewport: {
      holdCount: () => holders,
      acquire: async () => {
        await effect('acquire')
        holders++
      },
      release: () => {
        log.push('release')
        holders = Math.max(0, holders - 1)
      },
      post: () => log.push('post'),
    },
    native: {
      start: (f, r) => effect(`native.start ${f} ${r}`),
      switch: (f, r) => effect(`native.switch ${f} ${r}`),
      setCrop: () => effect('native.crop'),
      stop: () => effect('native.stop'),
      pushWidgets: (force) => effect(force ? 'patches!' : 'patches'),
      widgetsChanged: () => patchesChanged,
    },
    painter: {
      warmUp: (f) => effect(`warm ${f}`),
      gifFrameDue: () => true,
      gifMsUntilNext: () => 100,
      render: async () => {
        await effect('render')
        return new Uint8Array([1, 2, 3])
      },
      dispose: () => log.push('dispose'),
    },
    widgetSignature: (ws) => ws.map((w) => `${w.id}=${reading}`).join('|'),
    timers: {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      now: () => Date.now(),
    },
    warn: (t) => warnings.push(t),
    encodeOnChange,
  }

  return {
    env,
    log,
    theme,
    warnings,
    sender: new TftBackgroundSender(env),
    /** The next call of `name` waits until opened. */
    hold(name: string) {
      let open!: () => void
      let fail!: (e: unknown) => void
      const promise = new Promise<void>((res, rej) => {
        open = res
        fail = rej
      })
      held.set(name, { promise, open, fail })
      return { open, fail }
    },
    fail: (name: string) => failing.add(name),
    heal: (name: string) => failing.delete(name),
    claim: () => (claimed = true),
    setReading: (v: number) => (reading = v),
    setPatchesChanged: (v: boolean) => (patchesChanged = v),
    holders: () => holders,
    count: (name: string) => log.filter((l) => l === name).length,
  }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('background sender: still pictures', () => {
  it('starts a still theme: holds the session, draws once, posts', async () => {
    const w = world({ widgets: [WIDGET] })
    await w.sender.applyTheme()
    expect(w.log).toEqual(['acquire', 'warm a.png', 'render', 'post'])
    expect(w.sender.stopped).toBe(false)
    expect(w.sender.viewportHeld).toBe(true)
  })

  it('adopts a session another holder keeps and never releases it', async () => {
    const w = world()
    await w.env.viewport.acquire()
    w.log.length = 0
    await w.sender.applyTheme()
    expect(w.log).not.toContain('acquire')
    expect(w.sender.viewportAdopted).toBe(true)
    w.sender.stop()
    expect(w.log).not.toContain('release')
    expect(w.holders()).toBe(1)
  })

  it('encodes a still picture only when what it shows changed: looked at each second, and at once on a reading', async () => {
    const w = world({ widgets: [WIDGET] })
    await w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.count('render')).toBe(1)
    // a new value shows within the second, without a reading event
    w.setReading(41)
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.count('render')).toBe(2)
    expect(w.count('post')).toBe(2)
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.count('render')).toBe(2)
    // a reading event draws a changed value at once, an unchanged one not at all
    w.setReading(42)
    w.sender.onReadings()
    await vi.advanceTimersByTimeAsync(0)
    expect(w.count('render')).toBe(3)
    w.sender.onReadings()
    await vi.advanceTimersByTimeAsync(0)
    expect(w.count('render')).toBe(3)
  })

  it('a still picture without widgets sets no timer after its one frame; widgets added later start the ticks', async () => {
    const w = world()
    await w.sender.applyTheme()
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.count('render')).toBe(1)
    w.theme.widgets = [WIDGET]
    await w.sender.applyTheme()
    expect(w.count('render')).toBe(2)
    w.setReading(41)
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.count('render')).toBe(3)
    w.theme.widgets = []
    await w.sender.applyTheme()
    expect(w.count('render')).toBe(4)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('without encode-on-change the keep-alive draws every 1000/18 ms', async () => {
    const w = world({ widgets: [WIDGET] }, false)
    await w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.count('render')).toBeGreaterThanOrEqual(17)
  })

  it.each([
    ['crop', (t: StoredTheme) => (t.crop = { scale: 1.5, offsetX: 0, offsetY: 0 })],
    ['rotation', (t: StoredTheme) => (t.rotation = 90)],
    ['file', (t: StoredTheme) => (t.fileName = 'b.png')],
  ])('a change of %s draws again', async (_n, change) => {
    const w = world()
    await w.sender.applyTheme()
    change(w.theme)
    await w.sender.applyTheme()
    expect(w.count('render')).toBe(2)
    expect(w.count('post')).toBe(2)
  })

  it('after wake posts the bytes it has without drawing them again', async () => {
    const w = world()
    await w.sender.applyTheme()
    await w.sender.resumeAfterSystemSleep()
    expect(w.count('render')).toBe(1)
    expect(w.count('post')).toBe(2)
  })
})

describe('background sender: failures', () => {
  it('a failed start warns once, lets go of the session and waits 30 s for the same theme', async () => {
    const w = world()
    w.fail('warm a.png')
    await w.sender.applyTheme()
    expect(w.warnings).toEqual(['[TFT] 素材下发启动失败 serial=K: warm a.png failed'])
    expect(w.sender.stopped).toBe(true)
    expect(w.holders()).toBe(0)
    for (let i = 0; i < 10; i++) {
      await vi.advanceTimersByTimeAsync(2000)
      await w.sender.applyTheme()
    }
    expect(w.count('warm a.png')).toBe(1)
    w.heal('warm a.png')
    await vi.advanceTimersByTimeAsync(WARMUP_RETRY_BACKOFF_MS)
    await w.sender.applyTheme()
    expect(w.sender.stopped).toBe(false)
    expect(w.warnings).toHaveLength(1)
  })

  it('a failed switch keeps the old picture going and warns once', async () => {
    const w = world()
    await w.sender.applyTheme()
    w.fail('warm b.png')
    w.theme.fileName = 'b.png'
    await w.sender.applyTheme()
    await w.sender.applyTheme()
    expect(w.warnings).toEqual(['[TFT] 素材切换失败 serial=K: warm b.png failed'])
    expect(w.sender.activeFileName).toBe('a.png')
    expect(w.sender.stopped).toBe(false)
  })
})

describe('background sender: clips played by the back end', () => {
  it('starts native playback with forced patches; a crop change re-crops, a rotation switches', async () => {
    const w = world({ fileName: 'c.mp4', widgets: [WIDGET] })
    await w.sender.applyTheme()
    expect(w.log).toEqual(['acquire', 'native.start c.mp4 0', 'patches!'])
    w.theme.crop = { scale: 2, offsetX: 0, offsetY: 0 }
    await w.sender.applyTheme()
    expect(w.log.at(-1)).toBe('native.crop')
    w.theme.rotation = 90
    await w.sender.applyTheme()
    expect(w.log.slice(-2)).toEqual(['native.switch c.mp4 90', 'patches!'])
    expect(w.log).not.toContain('render')
  })

  it('widgets changed over a playing clip are sent; a reading flushes only widgets that show something new', async () => {
    const w = world({ fileName: 'c.mp4' })
    await w.sender.applyTheme()
    w.sender.onReadings()
    await vi.advanceTimersByTimeAsync(10)
    expect(w.count('patches!')).toBe(1)
    w.theme.widgets = [WIDGET]
    await w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(10)
    expect(w.count('patches!')).toBe(2)
    await w.sender.applyTheme()
    w.sender.onReadings()
    await vi.advanceTimersByTimeAsync(10)
    expect(w.count('patches!')).toBe(3)
    w.setPatchesChanged(false)
    w.sender.onReadings()
    await vi.advanceTimersByTimeAsync(10)
    expect(w.count('patches!')).toBe(3)
    expect(w.log).not.toContain('native.switch c.mp4 0')
  })

  it('a clip that cannot start again after wake stops, and the reconcile starts it after the back-off', async () => {
    const w = world({ fileName: 'c.mp4' })
    await w.sender.applyTheme()
    w.fail('native.start c.mp4 0')
    await w.sender.resumeAfterSystemSleep()
    expect(w.warnings).toEqual(['[TFT] 睡眠唤醒补帧失败 serial=K: native.start c.mp4 0 failed'])
    expect(w.sender.stopped).toBe(true)
    expect(w.holders()).toBe(0)
    w.heal('native.start c.mp4 0')
    await w.sender.applyTheme()
    expect(w.sender.stopped).toBe(true)
    await vi.advanceTimersByTimeAsync(WARMUP_RETRY_BACKOFF_MS)
    await w.sender.applyTheme()
    expect(w.sender.nativeMp4Active).toBe(true)
  })

  it('a failed switch starts playback instead', async () => {
    const w = world({ fileName: 'c.mp4' })
    await w.sender.applyTheme()
    w.fail('native.switch d.mp4 0')
    w.theme.fileName = 'd.mp4'
    await w.sender.applyTheme()
    expect(w.log.slice(-3)).toEqual(['native.switch d.mp4 0', 'native.start d.mp4 0', 'patches!'])
    expect(w.sender.nativeMp4Active).toBe(true)
  })

  it('a still theme after a clip stops native playback first', async () => {
    const w = world({ fileName: 'c.mp4' })
    await w.sender.applyTheme()
    w.theme.fileName = 'a.png'
    await w.sender.applyTheme()
    expect(w.log.slice(3)).toEqual(['native.stop', 'warm a.png', 'render', 'post'])
  })

  it('the hand-over leaves session and playback running; wake starts playback again on the same hold', async () => {
    const w = world({ fileName: 'c.mp4' })
    await w.sender.applyTheme()
    await w.sender.resumeAfterSystemSleep()
    expect(w.log.slice(3)).toEqual(['native.start c.mp4 0', 'patches!'])
    expect(w.sender.viewportAdopted).toBe(false)
    w.claim()
    w.sender.stopForForegroundHandoff()
    expect(w.log).not.toContain('native.stop')
    expect(w.log).not.toContain('release')
    expect(w.holders()).toBe(1)
  })
})

describe('background sender: races with its awaits', () => {
  it.each([
    ['acquire', 'a.png'],
    ['warm a.png', 'a.png'],
    ['render', 'a.png'],
    ['native.start c.mp4 0', 'c.mp4'],
  ])('a page claiming during %s: nothing more is sent, the hold stays for the page', async (step, file) => {
    const w = world({ fileName: file })
    const gate = w.hold(step)
    const applying = w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(0)
    w.claim()
    w.sender.stopForForegroundHandoff()
    gate.open()
    await applying
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.log.filter((l) => l !== 'dispose').at(-1)).toBe(step)
    expect(w.log).not.toContain('post')
    expect(w.log).not.toContain('release')
    expect(w.log).not.toContain('native.stop')
    expect(w.holders()).toBe(1)
    expect(w.warnings).toEqual([])
  })

  it.each([
    ['acquire', 'a.png'],
    ['warm a.png', 'a.png'],
    ['render', 'a.png'],
    ['native.start c.mp4 0', 'c.mp4'],
    ['patches!', 'c.mp4'],
  ])('the screen leaving during %s: what was taken is given back, nothing more is sent', async (step, file) => {
    const w = world({ fileName: file })
    const gate = w.hold(step)
    const applying = w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(0)
    w.sender.stop()
    gate.open()
    await applying
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.holders()).toBe(0)
    expect(w.log).not.toContain('post')
    if (file === 'c.mp4') expect(w.log).toContain('native.stop')
    expect(w.warnings).toEqual([])
  })

  it('a switch still drawing when the screen leaves posts nothing', async () => {
    const w = world()
    await w.sender.applyTheme()
    w.theme.fileName = 'b.png'
    const gate = w.hold('render')
    const switching = w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(0)
    w.sender.stop()
    gate.open()
    await switching
    expect(w.count('post')).toBe(1)
    expect(w.holders()).toBe(0)
  })

  it('a frame of the old picture never lands after the new one', async () => {
    const w = world({ widgets: [WIDGET] }, false)
    await w.sender.applyTheme()
    const gate = w.hold('render')
    await vi.advanceTimersByTimeAsync(60) // a keep-alive frame is being drawn
    w.theme.fileName = 'b.png'
    const switching = w.sender.applyTheme()
    await vi.advanceTimersByTimeAsync(0)
    gate.open()
    await switching
    // the keep-alive's frame of a.png is dropped; the switch drew after it ended
    const tail = w.log.slice(w.log.indexOf('warm b.png'))
    expect(tail).toEqual(['warm b.png', 'render', 'post'])
  })
})
