// The settings page's actions: what reaches the back end, the store and the toasts.
import { describe, expect, it } from 'vitest'
import * as actions from './settingActions'

function fakeDeps(over: { api?: Partial<actions.SettingActionDeps['api']>; window?: () => Promise<unknown>; exportLogs?: () => Promise<'cancelled' | 'ok' | 'empty'> } = {}) {
  const log: string[] = []
  const store = {
    alwaysOnTop: true,
    autoStart: false,
    startMinimized: true,
    setAlwaysOnTop: (v: boolean) => {
      store.alwaysOnTop = v
      log.push(`store.alwaysOnTop=${v}`)
    },
    setAutoStart: (v: boolean) => {
      store.autoStart = v
      log.push(`store.autoStart=${v}`)
    },
    setStartMinimized: (v: boolean) => {
      store.startMinimized = v
      log.push(`store.startMinimized=${v}`)
    },
    resetToDefaults: () => log.push('store.reset'),
  }
  const call = <T>(name: string, value: T) => async (...args: unknown[]) => {
    log.push(`${name}(${args.join(',')})`)
    return value
  }
  const deps: actions.SettingActionDeps = {
    store,
    api: {
      checkAutostart: call('check_autostart', true),
      enableAutostart: call('enable_autostart', true),
      disableAutostart: call('disable_autostart', false),
      readStartMinimized: call('read_start_minimized', false),
      writeStartMinimized: call('write_start_minimized', null),
      writeLocaleConfig: call('write_locale_config', null),
      ...over.api,
    },
    setWindowAlwaysOnTop: over.window ?? call('window.alwaysOnTop', undefined),
    setLocale: (code) => {
      log.push(`locale=${code}`)
      return code !== 'xx' && Promise.resolve(true)
    },
    autoSelectMetricSources: (force) => log.push(`autoSelect(${force})`),
    exportLogs: over.exportLogs ?? call('export', 'ok' as const),
    openUrl: call('open_url', undefined),
    toast: (kind, key) => log.push(`toast:${kind}:${key}`),
  }
  return { deps, log, store }
}

const fail = (text: string) => async () => {
  throw text
}

describe('settings actions', () => {
  it('start at logon: success toasts, and a failure shows the real state again', async () => {
    const on = fakeDeps()
    await actions.toggleAutoStart(on.deps, true)
    expect(on.log).toEqual(['enable_autostart()', 'store.autoStart=true', 'toast:success:setting.EnableStartupSuccess'])

    const refused = fakeDeps({ api: { enableAutostart: fail('access denied'), checkAutostart: async () => false } })
    await actions.toggleAutoStart(refused.deps, true)
    expect(refused.log).toEqual(['toast:error:setting.CheckStartupFailed', 'store.autoStart=false'])

    const off = fakeDeps()
    await actions.toggleAutoStart(off.deps, false)
    expect(off.log).toEqual(['disable_autostart()', 'store.autoStart=false', 'toast:success:setting.DisableStartupSuccess'])
  })

  it.each([
    ['cancelled', async () => 'cancelled' as const, []],
    ['empty', async () => 'empty' as const, ['toast:warning:setting.NoLogsToExport']],
    ['ok', async () => 'ok' as const, ['toast:success:setting.ExportLogsSuccess']],
    ['error', fail('disk full'), ['toast:error:setting.ExportLogsFailed']],
  ])('log export %s', async (_name, exportLogs, toasts) => {
    const { deps, log } = fakeDeps({ exportLogs: exportLogs as () => Promise<'ok'> })
    await actions.exportLogsWithToast(deps)
    expect(log).toEqual(toasts)
  })

  it('failed writes keep the new value and say so', async () => {
    const { deps, log, store } = fakeDeps({
      api: { writeStartMinimized: fail('no'), writeLocaleConfig: fail('no') },
      window: fail('no'),
    })
    await actions.toggleStartMinimized(deps, false)
    await actions.toggleAlwaysOnTop(deps, false)
    await actions.chooseLanguage(deps, 'en')
    await actions.chooseLanguage(deps, 'xx')
    expect(store.startMinimized).toBe(false)
    expect(store.alwaysOnTop).toBe(false)
    expect(log.filter((l) => l.startsWith('toast'))).toEqual([
      'toast:error:setting.writeStartMinimizedFailed',
      'toast:error:setting.alwaysOnTopFailed',
      'toast:error:setting.writeLocaleFailed',
    ])
    expect(log).toContain('locale=xx')
  })

  it('reset runs in order and also removes a registered logon task', async () => {
    const { deps, log } = fakeDeps()
    await actions.resetToDefaults(deps)
    expect(log).toEqual([
      'store.reset',
      'autoSelect(true)',
      'window.alwaysOnTop(false)',
      'write_start_minimized(false)',
      'check_autostart()',
      'disable_autostart()',
      'store.autoStart=false',
      'toast:success:setting.resetDone',
    ])
    const noTask = fakeDeps({ api: { checkAutostart: async () => false } })
    await actions.resetToDefaults(noTask.deps)
    expect(noTask.log).not.toContain('disable_autostart()')
  })

  it('opening the page applies the window state and reads the two mirrors', async () => {
    const { deps, log, store } = fakeDeps()
    await actions.refreshOnOpen(deps)
    expect(log).toEqual(
      expect.arrayContaining(['window.alwaysOnTop(true)', 'store.autoStart=true', 'store.startMinimized=false']),
    )
    expect(store.autoStart).toBe(true)
  })

  // The chosen language's table comes in on its own time, after the write
  // has already failed: the failure is said once the page shows it.
  it.each([
    ['the write fails', fail('read-only'), true, ['error:setting.writeLocaleFailed@de-De']],
    ['the write fails and the table never comes', fail('read-only'), false, ['error:setting.writeLocaleFailed@en']],
    ['the write succeeds', async () => null, true, []],
  ])('a language chosen while its table loads: %s', async (_name, writeLocaleConfig, loads, want) => {
    let shown = 'en'
    let tableIn: (ok: boolean) => void = () => {}
    const toasts: string[] = []
    const { deps } = fakeDeps({ api: { writeLocaleConfig } })
    deps.setLocale = (code) =>
      new Promise<boolean>((res) => (tableIn = res)).then((ok) => {
        if (ok) shown = code
        return ok
      })
    deps.toast = (kind, key) => toasts.push(`${kind}:${key}@${shown}`)
    const choosing = actions.chooseLanguage(deps, 'de-De')
    await new Promise((r) => setTimeout(r, 0))
    expect(toasts).toEqual([])
    tableIn(loads)
    await choosing
    expect(toasts).toEqual(want)
  })
})
