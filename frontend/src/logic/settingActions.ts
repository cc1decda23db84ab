// What each control of the settings page does, step by step, with the
// store, the back end, the window and the toasts passed in.

/** The maker's support page, opened by the website button and encoded in the QR code. */
export const SUPPORT_URL = 'https://zephyrline.io/support'

export type ToastKind = 'success' | 'warning' | 'error'

export interface SettingActionDeps {
  store: {
    readonly alwaysOnTop: boolean
    setAlwaysOnTop(v: boolean): void
    setAutoStart(v: boolean): void
    setStartMinimized(v: boolean): void
    resetToDefaults(): void
  }
  api: {
    checkAutostart(): Promise<boolean>
    enableAutostart(): Promise<boolean>
    disableAutostart(): Promise<boolean>
    readStartMinimized(): Promise<boolean>
    writeStartMinimized(enabled: boolean): Promise<unknown>
    writeLocaleConfig(language: string): Promise<unknown>
  }
  setWindowAlwaysOnTop(v: boolean): Promise<unknown>
  /** Starts the switch to a known code: resolves once it is applied (false when it was not); false for anything else. */
  setLocale(code: string): false | Promise<boolean>
  autoSelectMetricSources(force: boolean): void
  exportLogs(): Promise<'cancelled' | 'ok' | 'empty'>
  openUrl(url: string): Promise<unknown>
  toast(kind: ToastKind, key: string): void
}

/** When the page opens: the window follows the store; the mirrors follow the back end. */
export function refreshOnOpen(d: SettingActionDeps): Promise<unknown> {
  return Promise.allSettled([
    d.setWindowAlwaysOnTop(d.store.alwaysOnTop),
    d.api.checkAutostart().then((on) => d.store.setAutoStart(on === true)),
    d.api.readStartMinimized().then((on) => d.store.setStartMinimized(on === true)),
  ])
}

export async function toggleAlwaysOnTop(d: SettingActionDeps, value: boolean): Promise<void> {
  d.store.setAlwaysOnTop(value)
  try {
    await d.setWindowAlwaysOnTop(value)
  } catch {
    d.toast('error', 'setting.alwaysOnTopFailed')
  }
}

/** On failure the switch is put back to what the back end really has. */
export async function toggleAutoStart(d: SettingActionDeps, value: boolean): Promise<void> {
  try {
    if (value) {
      const on = await d.api.enableAutostart()
      d.store.setAutoStart(on === true)
      if (on === true) d.toast('success', 'setting.EnableStartupSuccess')
    } else {
      const on = await d.api.disableAutostart()
      d.store.setAutoStart(on === true)
      if (on === false) d.toast('success', 'setting.DisableStartupSuccess')
    }
  } catch {
    d.toast('error', 'setting.CheckStartupFailed')
    try {
      d.store.setAutoStart((await d.api.checkAutostart()) === true)
    } catch {
      // the switch keeps what it shows
    }
  }
}

export async function toggleStartMinimized(d: SettingActionDeps, value: boolean): Promise<void> {
  d.store.setStartMinimized(value)
  try {
    await d.api.writeStartMinimized(value)
  } catch {
    d.toast('error', 'setting.writeStartMinimizedFailed')
  }
}

/**
 * The language changes at once and is stored; a failure to store it is said
 * in the chosen language, whose table may still be on its way.
 */
export async function chooseLanguage(d: SettingActionDeps, code: string): Promise<void> {
  const switched = d.setLocale(code)
  if (switched === false) return
  try {
    await d.api.writeLocaleConfig(code)
  } catch {
    await switched.catch(() => false)
    d.toast('error', 'setting.writeLocaleFailed')
  }
}

export async function exportLogsWithToast(d: SettingActionDeps): Promise<void> {
  try {
    const result = await d.exportLogs()
    if (result === 'empty') d.toast('warning', 'setting.NoLogsToExport')
    else if (result === 'ok') d.toast('success', 'setting.ExportLogsSuccess')
  } catch {
    d.toast('error', 'setting.ExportLogsFailed')
  }
}

export async function visitWebsite(d: SettingActionDeps, url: string): Promise<void> {
  try {
    await d.openUrl(url)
  } catch {
    d.toast('error', 'common.operationfailed')
  }
}

/**
 * Back to the first-run state, language aside: the store's defaults, fresh
 * metric sources, the window no longer on top, start minimised off, and the
 * logon task removed when one is registered.
 */
export async function resetToDefaults(d: SettingActionDeps): Promise<void> {
  d.store.resetToDefaults()
  d.autoSelectMetricSources(true)
  try {
    await d.setWindowAlwaysOnTop(false)
  } catch {
    d.toast('error', 'setting.alwaysOnTopFailed')
  }
  await d.api.writeStartMinimized(false).catch(() => {})
  try {
    if ((await d.api.checkAutostart()) === true) d.store.setAutoStart((await d.api.disableAutostart()) === true)
  } catch {
    // the next opening of the page shows the real state
  }
  d.toast('success', 'setting.resetDone')
}
