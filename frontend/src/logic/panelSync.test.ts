import { describe, expect, it, vi } from 'vitest'
import { createPanelControl, retryWithWaits, Superseded, unlessSuperseded, type PanelControlDeps } from './panelSync'
import { createSerialRunner } from './serialRunner'

const tick = () => new Promise<void>((r) => setTimeout(r, 0))

describe('one synchronisation at a time', () => {
  it('calls made while one runs give exactly one more run; a failure is reported and the next run goes on', async () => {
    const runs: number[] = []
    let release: () => void = () => {}
    let n = 0
    const errors: unknown[] = []
    const run = createSerialRunner(
      () =>
        new Promise<void>((resolve, reject) => {
          const mine = ++n
          runs.push(mine)
          release = mine === 1 ? () => reject(new Error('boom')) : resolve
        }),
      { onError: (e) => errors.push(e) },
    )
    const first = run()
    void run()
    void run()
    const third = run()
    expect(runs).toEqual([1])
    release()
    await tick()
    expect(runs).toEqual([1, 2])
    release()
    await Promise.all([first, third])
    expect([runs, errors.map(String)]).toEqual([[1, 2], ['Error: boom']])
    void run()
    expect(runs).toEqual([1, 2, 3])
  })

  it.each([
    ['succeeds at once', 0, [], false],
    ['succeeds on the third attempt', 2, [150, 400], false],
    ['fails four times', 9, [150, 400, 900], true],
  ])('retries with waits: %s', async (_, failures, waits, failed) => {
    let left = failures
    const slept: number[] = []
    const r = await retryWithWaits(
      async () => {
        if (left-- > 0) throw new Error('nope')
      },
      async (ms) => void slept.push(ms),
      () => true,
    )
    expect([slept, r !== null]).toEqual([waits, failed])
  })
})

// A page with a fake screen road: what it asked, in order.
function page(init: Partial<{ file: string; connected: boolean; suspended: boolean; hidden: boolean; shell: boolean; rotation: number; sending: boolean }> = {}) {
  const s = { file: 'a.mp4', connected: true, suspended: false, hidden: false, shell: false, rotation: 0, sending: false, holders: 0, sig: 'sig', ...init }
  const calls: string[] = []
  const failing = { start: null as Error | null, switch: null as Error | null, push: 0 }
  // Clips still being converted: their preparation waits until released.
  const converting = new Map<string, () => void>()
  const slept: number[] = []
  const log = (c: string) => void calls.push(c)
  const deps: PanelControlDeps = {
    key: () => 'K',
    productPid: () => 0x3064,
    fileName: () => s.file,
    isMp4: (f) => f.endsWith('.mp4'),
    rotation: () => s.rotation,
    cropKey: () => 'c',
    connected: () => s.connected,
    suspended: () => s.suspended,
    hidden: () => s.hidden,
    shellSuspended: () => s.shell,
    hasVisibleWidgets: () => true,
    readingsSignature: () => s.sig,
    preview: () => ({
      pausePreview: (k) => log(`pause(${k})`),
      resumePreview: () => log('resume'),
      enableNativeMp4Preview: (k) => log(`enable(${k})`),
      disableNativeMp4Preview: (r = true) => log(`disable(${r})`),
      attachNativeMp4VideoSync: () => log('attach'),
      resyncNativeMp4PreviewPlayback: () => log('resync'),
    }),
    viewport: {
      start: async () => {
        log('viewport.start')
        s.sending = true
      },
      stop: () => {
        log('viewport.stop')
        s.sending = false
      },
      sending: () => s.sending,
      holdCount: () => s.holders,
    },
    mirror: {
      start: () => log('mirror.start'),
      stop: () => log('mirror.stop'),
      startDelayed: () => log('mirror.delayed'),
      cancelDelayed: () => {},
      restart: () => log('mirror.restart'),
      running: () => false,
    },
    native: {
      screenSize: () => ({ width: 640, height: 480 }),
      prepare: (f) => {
        if (!converting.has(f)) return Promise.resolve()
        log(`converting(${f})`)
        return new Promise<void>((resolve) => converting.set(f, resolve))
      },
      start: async (k, _pid, f, r, w, h) => {
        log(`start(${k},${f},${r},${w}x${h})`)
        if (failing.start) throw failing.start
      },
      switch: async (_k, f, _pid, r) => {
        log(`switch(${f},${r})`)
        if (failing.switch) throw failing.switch
      },
      stop: async () => log('stop'),
      push: async (_k, _pid, _w, _h, r, o) => {
        log(`push(${r}${o.force ? ',force' : ''})`)
        if (failing.push-- > 0) throw new Error('patch refused')
      },
      patchesChanged: () => false,
    },
    claim: async () => log('claim'),
    release: () => log('release'),
    tick: async () => {},
    sleep: async (ms) => void slept.push(ms),
    later: (fn, ms) => {
      log(`later(${ms})`)
      fn()
    },
    warn: (m) => log(`warn:${m}`),
    timers: {
      setInterval: () => 1,
      clearInterval: () => {},
      // The refresh's zero-delay push runs at once; its clock ticks never come.
      setTimeout: (fn, ms) => {
        if (ms === 0) fn()
        return 1
      },
      clearTimeout: () => {},
      now: () => 0,
    },
  }
  const control = createPanelControl(deps)
  const take = () => calls.splice(0)
  return { s, calls, take, failing, slept, control, converting }
}

describe('the open page drives its screen', () => {
  it('an MP4 theme: the session first, then native playback with its widgets; nothing mirrored', async () => {
    const p = page()
    await p.control.sync()
    expect(p.take()).toEqual([
      'claim',
      'viewport.start',
      'resume',
      'mirror.stop',
      'enable(K)',
      'start(K,a.mp4,0,640x480)',
      'attach',
      'push(0,force)',
    ])
    expect(p.control.native).toBe(true)
  })

  it('someone fed the screen before: the overlay goes once more 200 ms later', async () => {
    const p = page()
    p.s.holders = 1
    await p.control.sync()
    expect(p.take().slice(-3)).toEqual(['push(0,force)', 'later(200)', 'push(0,force)'])
  })

  it('another clip, then a turn: one switch each, after a forced overlay push', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.s.file = 'b.mp4'
    await p.control.sync()
    expect(p.take()).toEqual(['resume', 'mirror.stop', 'push(0,force)', 'switch(b.mp4,0)', 'resync'])
    // Nothing changed: no switch (it would start the clip over on the screen).
    await p.control.sync()
    expect(p.take()).toEqual(['resume', 'mirror.stop', 'resync'])
    p.s.rotation = 90
    await p.control.onRotation()
    expect(p.take().filter((c) => c.startsWith('switch'))).toEqual(['switch(b.mp4,90)'])
  })

  it('a picture theme: the mirror starts after its delay, or at once when a clip played before', async () => {
    const p = page({ file: 'a.png' })
    await p.control.sync()
    expect(p.take().slice(-2)).toEqual(['mirror.delayed', 'disable(true)'])
    p.s.file = 'b.mp4'
    await p.control.sync()
    p.take()
    p.s.file = 'b.png'
    await p.control.sync()
    expect(p.take()).toEqual(['resume', 'mirror.start', 'disable(true)', 'stop'])
    expect(p.control.native).toBe(false)
  })

  it('a picture chosen while the next clip converts: shown at once; the conversion ends with nothing sent', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.converting.set('slow.mp4', () => {})
    p.s.file = 'slow.mp4'
    const waiting = p.control.sync()
    await tick()
    p.s.file = 'b.png'
    await Promise.all([waiting, p.control.sync()])
    expect(p.take()).toEqual(['resume', 'mirror.stop', 'converting(slow.mp4)', 'resume', 'mirror.start', 'disable(true)', 'stop'])
    p.converting.get('slow.mp4')?.()
    await tick()
    expect(p.take()).toEqual([])
    // The same with a first start waiting: the clip never starts.
    const q = page({ file: 'slow.mp4' })
    q.converting.set('slow.mp4', () => {})
    const first = q.control.sync()
    await tick()
    q.s.file = 'b.png'
    await Promise.all([first, q.control.sync()])
    q.converting.get('slow.mp4')?.()
    await tick()
    expect(q.take().filter((c) => /^(start|switch|warn|mirror)/.test(c))).toEqual(['mirror.stop', 'mirror.delayed'])
  })

  it.each([
    ['a clip starts again (the session came back empty)', 'a.mp4', false, ['resume', 'mirror.stop', 'enable(K)', 'start(K,a.mp4,0,640x480)', 'attach', 'push(0,force)']],
    ['a picture is mirrored again', 'b.png', false, ['resume', 'mirror.delayed', 'disable(true)']],
    ['a picture handed to the background sender is left to it', 'b.png', true, []],
  ])('after wake: %s', async (_, file, handedOver, after) => {
    const p = page({ file })
    await p.control.sync()
    if (handedOver) p.control.shellSuspend()
    p.take()
    await p.control.afterWake()
    expect(p.take()).toEqual(after)
  })

  it('a failed start warns and falls back to the mirror; a failed switch falls back without a warning', async () => {
    const p = page()
    p.failing.start = new Error('no clip')
    await p.control.sync()
    expect(p.take().slice(-3)).toEqual(['warn:[TFT] 控制页 native MP4 启动失败 serial=K: no clip', 'disable(true)', 'mirror.start'])
    p.failing.start = null
    await p.control.sync()
    p.take()
    p.failing.switch = new Error('gone')
    p.s.file = 'b.mp4'
    await p.control.sync()
    // The back end's own playback ends, or it would drop the mirrored frames.
    expect(p.take()).toEqual(['resume', 'mirror.stop', 'push(0,force)', 'switch(b.mp4,0)', 'disable(true)', 'stop', 'mirror.start'])
    expect(p.control.native).toBe(false)
  })

  it('a refused overlay is tried four times with 150, 400 and 900 ms between, then warned about', async () => {
    const p = page()
    p.failing.push = 4
    await p.control.sync()
    expect(p.slept).toEqual([150, 400, 900])
    expect(p.take().filter((c) => c.startsWith('push') || c.startsWith('warn'))).toEqual([
      ...Array(4).fill('push(0,force)'),
      'warn:[TFT] 控制页控件 overlay 同步失败 serial=K: patch refused',
    ])
  })

  it('suspended: the screen keeps its clip; no switch until the suspension ends', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.s.suspended = true
    p.control.onSuspendedChanged(true)
    p.s.file = 'b.mp4'
    p.s.rotation = 180
    p.control.onRotation()
    p.control.onWidgetsChanged()
    p.control.onReadings()
    expect(p.take()).toEqual(['mirror.stop'])
    await p.control.sync()
    expect(p.take()).toEqual(['mirror.stop', 'resume'])
    p.s.suspended = false
    await p.control.onSuspendedChanged(false)
    expect(p.take().filter((c) => c.startsWith('switch'))).toEqual(['switch(b.mp4,180)'])
  })

  it('disconnected: preview paused, mirror and session stopped', async () => {
    const p = page({ connected: false })
    await p.control.sync()
    expect(p.take()).toEqual(['claim', 'pause(false)', 'mirror.stop', 'viewport.stop'])
  })

  // [theme, shell hid the window first, released]
  it.each([
    ['b.png', false, true],
    ['a.mp4', false, false],
    ['b.png', true, false],
  ])('hidden with %s (shell suspended: %s): claim released %s', async (file, shell, released) => {
    const p = page({ file })
    await p.control.sync()
    p.take()
    p.s.hidden = true
    p.s.shell = shell
    p.control.onVisibility()
    expect(p.take().includes('release')).toBe(released)
    p.s.hidden = false
    p.control.onVisibility()
    expect(p.take().includes('claim')).toBe(released)
  })

  it('the shell hides the window with a clip playing: the clip stays, the preview pauses, showing binds it again', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.control.shellSuspend()
    expect(p.take()).toEqual(['mirror.stop', 'disable(false)', 'pause(false)'])
    p.control.shellResume()
    expect(p.take()).toEqual(['resume', 'enable(K)', 'attach', 'push(0,force)'])
  })

  it('new readings flush the widget refresh only when they change what the widgets show', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.control.onReadings()
    expect(p.take()).toEqual([])
    p.s.sig = 'other'
    p.control.onReadings()
    p.control.onReadings()
    await tick()
    expect(p.take()).toEqual(['push(0,force)'])
  })

  it('leaving the page stops native playback, the session and the claim', async () => {
    const p = page()
    await p.control.sync()
    p.take()
    p.control.destroy()
    await tick()
    expect(p.take()).toEqual(['mirror.stop', 'disable(false)', 'stop', 'pause(false)', 'viewport.stop', 'release'])
    await p.control.sync()
    expect(p.take()).toEqual([])
  })
})

describe('a failing synchronisation', () => {
  it('is warned about with the key and the error text', async () => {
    const warn = vi.fn()
    const control = createPanelControl({
      ...({} as PanelControlDeps),
      key: () => 'K',
      productPid: () => 1,
      fileName: () => 'x.png',
      isMp4: () => false,
      rotation: () => 0,
      cropKey: () => '',
      connected: () => true,
      suspended: () => false,
      hidden: () => false,
      shellSuspended: () => false,
      hasVisibleWidgets: () => false,
      readingsSignature: () => '',
      preview: () => null,
      viewport: { start: async () => Promise.reject(new Error('busy')), stop: () => {}, sending: () => false, holdCount: () => 0 },
      claim: async () => {},
      release: () => {},
      tick: async () => {},
      warn,
    } as PanelControlDeps)
    await control.sync()
    expect(warn).toHaveBeenCalledWith('[TFT] 控制页下发同步失败 serial=K: busy')
  })
})

describe('work a newer choice superseded', () => {
  it('fails as superseded, and its own failure goes unseen rather than unhandled', async () => {
    const unhandled: unknown[] = []
    const note = (e: unknown) => unhandled.push(e)
    process.on('unhandledRejection', note)
    try {
      const choice = new AbortController()
      choice.abort()
      await expect(unlessSuperseded(Promise.reject('视频过长'), choice.signal)).rejects.toBeInstanceOf(Superseded)
      const late = new AbortController()
      const pending = unlessSuperseded(new Promise((_, reject) => setTimeout(() => reject('转码失败'), 5)), late.signal)
      late.abort()
      await expect(pending).rejects.toBeInstanceOf(Superseded)
      await new Promise((r) => setTimeout(r, 20))
    } finally {
      process.off('unhandledRejection', note)
    }
    expect(unhandled).toEqual([])
  })
})
