// The shell's framework-free rules: boot order, tray menu, log export,
// console forwarding, region, visibility, window opening.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { runBootSteps } from './boot'
import { CHECK_MARK, buildTrayMenuItems, trayActionFor } from './trayMenu'
import { defaultLogFileName, exportLogsZip } from './logExport'
import { attachConsoleToLog, callerLocation, joinArgs } from './consoleHook'
import {
  NETWORK_REGION_KEY,
  detectNetworkRegion,
  getNetworkRegion,
  regionForTimeZone,
  resetNetworkRegion,
  themeLibraryUrl,
} from './networkRegion'
import { createKeyedThrottle, createVisibilityWatch } from './visibility'
import { afterPaint } from './idle'
import {
  clearForegroundPreview,
  isForegroundPreviewSuspended,
  resumeForegroundPreview,
  setForegroundPreview,
  suspendForegroundPreview,
} from './foregroundPreview'
import { TOPMOST_PULSE_MS, openMainWindow, quitApplication, type WindowDeps } from './windowControl'
import { isReloadKey } from './keyGuard'

describe('boot steps', () => {
  it('run in order, each awaited, and a failing step never stops the next', async () => {
    const seen: string[] = []
    const reported: string[] = []
    const step = (name: string, fail = false, quiet = false) => ({
      name,
      quiet,
      run: async () => {
        await new Promise((r) => setTimeout(r, 1))
        seen.push(name)
        if (fail) throw new Error(`${name} broke`)
      },
    })
    const failed = await runBootSteps(
      [step('a'), step('b', true), step('c', true, true), step('d'), { name: 'e', run: () => { throw 'sync' } }],
      (name) => reported.push(name),
    )
    expect(seen).toEqual(['a', 'b', 'c', 'd'])
    expect(failed).toEqual(['b', 'c', 'e'])
    expect(reported).toEqual(['b', 'e'])
  })
})

describe('tray menu', () => {
  const t = (key: string) => `<${key}>`

  it('lists the items in order and marks only the current priority', () => {
    const items = buildTrayMenuItems(t, 'above_normal')
    expect(items).toEqual([
      { id: 'tray-open-main', text: '<tray.openMain>' },
      { separator: true },
      {
        id: 'tray-priority-submenu',
        text: '<tray.processPriority>',
        items: [
          { id: 'tray-priority-normal', text: '<tray.priorityNormal>' },
          { id: 'tray-priority-above_normal', text: `${CHECK_MARK}<tray.priorityAboveNormal>` },
          { id: 'tray-priority-high', text: '<tray.priorityHigh>' },
        ],
      },
      { separator: true },
      { id: 'tray-export-log', text: '<setting.ExportLogs>' },
      { separator: true },
      { id: 'tray-quit', text: '<tray.quit>' },
    ])
    expect(CHECK_MARK).toBe('✓ ')
  })

  it('an unknown priority marks nothing', () => {
    const sub = buildTrayMenuItems(t, 'idle')[2] as { items: { text: string }[] }
    expect(sub.items.some((i) => i.text.startsWith(CHECK_MARK))).toBe(false)
  })

  it.each([
    ['tray-open-main', { kind: 'open' }],
    ['tray-quit', { kind: 'quit' }],
    ['tray-export-log', { kind: 'export' }],
    ['tray-priority-high', { kind: 'priority', key: 'high' }],
    ['tray-priority-above_normal', { kind: 'priority', key: 'above_normal' }],
    ['tray-priority-idle', null],
    ['tray-priority-submenu', null],
    ['something', null],
  ])('item %s does %j', (id, action) => {
    expect(trayActionFor(id)).toEqual(action)
  })
})

describe('log export', () => {
  it('names the file after the UTC time, cut to the second', () => {
    expect(defaultLogFileName(new Date('2025-03-04T05:06:07.891Z'))).toBe('ZEPHYRLINE-logs-2025-03-04T05-06-07.zip')
  })

  const run = (path: string | null, exportResult: () => Promise<void>) => {
    const save = vi.fn(async () => path)
    const exportZip = vi.fn(exportResult)
    const result = exportLogsZip({ save, exportZip, now: () => new Date('2025-03-04T05:06:07Z') })
    return { save, exportZip, result }
  }

  it('asks for a ZIP path and writes there', async () => {
    const { save, exportZip, result } = run('/home/u/logs.zip', async () => {})
    expect(await result).toBe('ok')
    expect(save).toHaveBeenCalledWith({
      defaultPath: 'ZEPHYRLINE-logs-2025-03-04T05-06-07.zip',
      filters: [{ name: 'ZIP', extensions: ['zip'] }],
    })
    expect(exportZip).toHaveBeenCalledWith('/home/u/logs.zip')
  })

  it('a cancelled dialog writes nothing', async () => {
    const { exportZip, result } = run(null, async () => {})
    expect(await result).toBe('cancelled')
    expect(exportZip).not.toHaveBeenCalled()
  })

  it('an empty log is "empty"; other failures are passed on', async () => {
    expect(await run('/x.zip', () => Promise.reject('NO_LOGS_TO_EXPORT')).result).toBe('empty')
    await expect(run('/x.zip', () => Promise.reject('ZIP 写入失败: disk full')).result).rejects.toBe(
      'ZIP 写入失败: disk full',
    )
  })
})

describe('console forwarding', () => {
  function fakeConsole() {
    const printed: Array<[string, unknown[]]> = []
    const c = {} as Record<string, (...a: unknown[]) => void>
    for (const m of ['log', 'debug', 'info', 'warn', 'error']) c[m] = (...a: unknown[]) => void printed.push([m, a])
    return { c: c as unknown as Console, printed }
  }

  it('prints as before and writes each call at its level', async () => {
    const { c, printed } = fakeConsole()
    const writes: Array<[number, string]> = []
    const restore = attachConsoleToLog(c, async (level, message) => void writes.push([level, message]))
    c.log('a')
    c.debug('b')
    c.info('c', 1)
    c.warn('[HID] d', { x: 1 })
    c.error('e')
    expect(writes).toEqual([
      [1, 'a'],
      [2, 'b'],
      [3, 'c 1'],
      [4, '[HID] d {"x":1}'],
      [5, 'e'],
    ])
    expect(printed.map(([m]) => m)).toEqual(['log', 'debug', 'info', 'warn', 'error'])
    restore()
    c.error('after')
    expect(writes).toHaveLength(5)
  })

  it('drops the stale-callback noise entirely', () => {
    const { c, printed } = fakeConsole()
    const write = vi.fn(async () => {})
    attachConsoleToLog(c, write)
    c.warn("[bridge] Couldn't find callback id 12")
    c.error('COULDN\'T FIND CALLBACK ID')
    expect(printed).toEqual([])
    expect(write).not.toHaveBeenCalled()
  })

  it('a failing write never disturbs the caller', () => {
    const { c } = fakeConsole()
    attachConsoleToLog(c, () => Promise.reject(new Error('gone')))
    expect(() => c.error('x')).not.toThrow()
    attachConsoleToLog(c, () => {
      throw new Error('sync')
    })
    expect(() => c.error('y')).not.toThrow()
  })

  it('joins arguments as text, JSON, or their text form', () => {
    const circular: Record<string, unknown> = {}
    circular.self = circular
    expect(joinArgs(['a', 1, null, [1, 'b'], undefined, circular])).toBe('a 1 null [1,"b"] undefined [object Object]')
  })

  it.each([
    ['Error\n    at console.error (index.js:1:1)\n    at boot (app.js:10:5)', 'boot (app.js:10:5)'],
    ['Error\n    at n (index.js:1:1)\n    at http://h/app.js:3:7', '<anonymous> (http://h/app.js:3:7)'],
    ['@zl://localhost/index.js:1:1\nmount@zl://localhost/assets/index.js:12:34', 'mount (zl://localhost/assets/index.js:12:34)'],
    ['n@index.js:1:1\n@zl://localhost/a.js:1:2', '<anonymous> (zl://localhost/a.js:1:2)'],
    ['Error\n    at n (index.js:1:1)', ''],
    [undefined, ''],
  ])('location from %j', (stack, location) => {
    expect(callerLocation(stack)).toBe(location)
  })

  it('the location written is the caller of the console', () => {
    const { c } = fakeConsole()
    const locations: string[] = []
    attachConsoleToLog(c, async (_level, _message, location) => void locations.push(location))
    function callsTheConsole() {
      c.warn('x')
    }
    callsTheConsole()
    expect(locations[0]).toMatch(/^callsTheConsole \(.*shell\.test\.ts:\d+:\d+\)$/)
  })
})

describe('network region', () => {
  afterEach(resetNetworkRegion)

  it.each([
    ['Asia/Shanghai', 'cn'],
    ['Asia/Kashgar', 'cn'],
    ['Asia/Hong_Kong', 'global'],
    ['Europe/Berlin', 'global'],
    ['', 'cn'],
    [undefined, 'cn'],
  ])('%s is %s', (zone, region) => {
    expect(regionForTimeZone(zone)).toBe(region)
  })

  it('detection is stored and wins over what was stored before', () => {
    const store = new Map<string, string>([[NETWORK_REGION_KEY, 'cn']])
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) }
    expect(getNetworkRegion(storage)).toBe('cn')
    expect(detectNetworkRegion(() => 'America/New_York', storage)).toBe('global')
    expect(store.get(NETWORK_REGION_KEY)).toBe('global')
    expect(getNetworkRegion(storage)).toBe('global')
    expect(themeLibraryUrl()).toBe(themeLibraryUrl('global'))
    expect(themeLibraryUrl('cn')).not.toBe(themeLibraryUrl('global'))
  })

  it('an unreadable zone counts as cn and a refusing storage is ignored', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    expect(getNetworkRegion(refusing)).toBe('cn')
    expect(detectNetworkRegion(() => { throw new RangeError('no tz') }, refusing)).toBe('cn')
  })

  it('before detection a stored value other than cn or global reads as cn', () => {
    expect(getNetworkRegion({ getItem: () => 'mars', setItem: () => {} })).toBe('cn')
  })
})

describe('visibility and device errors', () => {
  it.each([
    [2999, false],
    [3000, true],
    [60_000, true],
  ])('hidden for %i ms rescans: %s', (ms, rescan) => {
    const watch = createVisibilityWatch()
    expect(watch.change(true, 1000)).toBe(false)
    expect(watch.change(false, 1000 + ms)).toBe(rescan)
    // The noted time is forgotten: a second "visible" does nothing.
    expect(watch.change(false, 1000 + ms + 5000)).toBe(false)
  })

  it('lets one error per device key through in 5 s', () => {
    const gate = createKeyedThrottle(5000)
    expect([gate('A', 0), gate('A', 4999), gate('B', 4999), gate('A', 5000)]).toEqual([true, false, true, true])
  })
})

describe('foreground preview slot', () => {
  it('suspends and resumes once each, and does nothing when empty', async () => {
    const calls: string[] = []
    await suspendForegroundPreview()
    await resumeForegroundPreview()
    setForegroundPreview({ suspend: () => void calls.push('suspend'), resume: () => void calls.push('resume') })
    await resumeForegroundPreview()
    await suspendForegroundPreview()
    await suspendForegroundPreview()
    expect(isForegroundPreviewSuspended()).toBe(true)
    await resumeForegroundPreview()
    await resumeForegroundPreview()
    expect(calls).toEqual(['suspend', 'resume'])
    await suspendForegroundPreview()
    setForegroundPreview(null)
    expect(isForegroundPreviewSuspended()).toBe(false)
    // A page leaving after the next one registered leaves the newer hooks alone.
    const older = { suspend: () => void calls.push('older'), resume: () => {} }
    const newer = { suspend: () => void calls.push('newer'), resume: () => {} }
    setForegroundPreview(older)
    setForegroundPreview(newer)
    clearForegroundPreview(older)
    await suspendForegroundPreview()
    clearForegroundPreview(newer)
    await suspendForegroundPreview()
    expect(calls.slice(-1)).toEqual(['newer'])
  })
})

describe('main window', () => {
  function deps(overrides: Partial<WindowDeps> = {}) {
    const calls: string[] = []
    const timers: Array<[() => void, number]> = []
    const rec = (name: string) => async (v?: boolean) => void calls.push(v === undefined ? name : `${name}(${v})`)
    const d: WindowDeps = {
      win: {
        show: rec('show'),
        hide: rec('hide'),
        unminimize: rec('unminimize'),
        setFocus: rec('setFocus'),
        setFocusable: rec('setFocusable'),
        setAlwaysOnTop: rec('setAlwaysOnTop'),
        destroy: rec('destroy'),
      },
      keepOnTop: () => false,
      resume: rec('resume'),
      suspend: rec('suspend'),
      exitApp: rec('exit_app'),
      setTimeout: (fn, ms) => timers.push([fn, ms]),
      ...overrides,
    }
    return { d, calls, timers }
  }

  it('opens in order and drops the topmost state shortly after', async () => {
    const { d, calls, timers } = deps()
    await openMainWindow(d)
    expect(calls).toEqual(['setFocusable(true)', 'show', 'unminimize', 'setAlwaysOnTop(true)', 'setFocus', 'resume'])
    expect(timers.map(([, ms]) => ms)).toEqual([TOPMOST_PULSE_MS])
    timers[0][0]()
    expect(calls.at(-1)).toBe('setAlwaysOnTop(false)')
  })

  it('stays on top when the settings say so', async () => {
    const { d, timers } = deps({ keepOnTop: () => true })
    await openMainWindow(d)
    expect(timers).toEqual([])
  })

  it('quits through exit_app; when that fails it logs and destroys the window', async () => {
    const ok = deps()
    await quitApplication(ok.d)
    expect(ok.calls).toEqual(['exit_app'])
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bad = deps({ exitApp: () => Promise.reject('no') })
    await quitApplication(bad.d)
    expect(bad.calls).toEqual(['destroy'])
    expect(errors).toHaveBeenCalledWith('[tray] exit_app failed', 'no')
    errors.mockRestore()
  })
})

describe('reload keys', () => {
  it.each([
    [{ key: 'F5', ctrlKey: false, metaKey: false }, true],
    [{ key: 'r', ctrlKey: true, metaKey: false }, true],
    [{ key: 'R', ctrlKey: false, metaKey: true }, true],
    [{ key: 'r', ctrlKey: false, metaKey: false }, false],
    [{ key: 'F4', ctrlKey: true, metaKey: false }, false],
  ])('%j swallowed: %s', (e, swallowed) => {
    expect(isReloadKey(e)).toBe(swallowed)
  })
})

describe('after the next drawing', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })
  // [what, whether the page draws, still waiting at (ms), resolved by (ms)]
  it.each([
    ['a page that draws: just after its frame', true, 15, 20],
    ['a hidden page that draws nothing: at the limit', false, 199, 200],
  ])('%s', async (_what, draws, waiting, resolved) => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => (draws ? setTimeout(cb, 16) : 0))
    let done = false
    void afterPaint(200).then(() => (done = true))
    await vi.advanceTimersByTimeAsync(waiting)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(resolved - waiting)
    expect(done).toBe(true)
  })
})
