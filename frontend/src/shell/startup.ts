// What the root view does once mounted, step by step, and what it undoes
// when the page goes away.
import { invoke, listen, type Unlisten } from '../bridge/ipc'
import { insideFramework, mainWindow, writeLog } from '../bridge/framework'
import { getLocale, loadLocale } from '../i18n'
import { isKnownLocale } from '../i18n/locales'
import { attachConsoleToLog } from './consoleHook'
import { detectNetworkRegion } from './networkRegion'
import { resumeForegroundPreview } from './foregroundPreview'
import { runBootSteps, type BootStep } from './boot'
import { createTrayIcon } from './tray'
import { createVisibilityWatch } from './visibility'
import * as services from './services'

export interface ShellSettings {
  themeMode: 'light' | 'dark'
  cardSurfaceOpacity: number
  setThemeMode(mode: 'light' | 'dark'): void
  setCardSurfaceOpacity(value: unknown): void
  setStartMinimized(value: boolean): void
}

const unlisteners: Unlisten[] = []
let consoleAttached = false

async function keep(p: Promise<Unlisten>): Promise<void> {
  unlisteners.push(await p)
}

export async function attachConsole(): Promise<void> {
  if (!insideFramework()) return
  if (!consoleAttached) {
    attachConsoleToLog(console, writeLog)
    consoleAttached = true
  }
  try {
    await invoke('notify_webview_log_attached')
  } catch (e) {
    console.error('[logger] notify_webview_log_attached failed:', e)
  }
}

export function shellSteps(settings: ShellSettings): BootStep[] {
  return [
    {
      name: 'theme',
      run: () => {
        settings.setThemeMode(settings.themeMode)
        settings.setCardSurfaceOpacity(settings.cardSurfaceOpacity)
      },
    },
    {
      name: 'read_start_minimized',
      quiet: true,
      run: async () => {
        const hidden = await invoke<boolean>('read_start_minimized')
        settings.setStartMinimized(hidden === true)
        if (hidden === true) await mainWindow.hide()
      },
    },
    { name: 'console', run: attachConsole },
    { name: 'network region', run: () => detectNetworkRegion() },
    {
      name: 'read_locale_config',
      quiet: true,
      run: async () => {
        // The answer was applied before the first render (or will be, if it
        // came late); reading it again changes nothing. Whatever the answer,
        // the language in use gets its English fallback.
        const code = await invoke<string | null>('read_locale_config').catch(() => null)
        await loadLocale(isKnownLocale(code) ? code : getLocale())
      },
    },
    { name: 'tray', run: createTrayIcon },
    { name: 'window focus', run: () => keep(mainWindow.onFocus(() => void resumeForegroundPreview())) },
    { name: 'hardware polling', run: services.startHardwarePolling },
    { name: 'device managers', run: services.startDeviceManagers },
    { name: 'tft background', run: services.startTftBackgroundService },
    { name: 'controller lighting', run: services.startControllerLighting },
    {
      name: 'tft-system-resumed',
      run: () =>
        keep(
          listen('tft-system-resumed', () =>
            services.handleTftSystemResumed().catch((e) => console.warn('[tft-system-resumed]', e)),
          ),
        ),
    },
    {
      name: 'visibility',
      run: () => {
        const watch = createVisibilityWatch()
        const onChange = () => {
          if (watch.change(document.visibilityState === 'hidden', Date.now())) {
            services.requestDeviceManagersRescan()
            services.resumeBackgroundAfterVisible()
          }
        }
        document.addEventListener('visibilitychange', onChange)
        unlisteners.push(() => document.removeEventListener('visibilitychange', onChange))
      },
    },
    {
      name: 'winusb-io-error',
      run: () => keep(listen<unknown>('winusb-io-error', (key) => void services.handleWinusbIoError(key))),
    },
  ]
}

export function bootShell(settings: ShellSettings): Promise<string[]> {
  return runBootSteps(shellSteps(settings))
}

export function teardownShell(): void {
  services.hideDeviceDebugPanel()
  services.stopHardwarePolling()
  services.stopDeviceManagers()
  services.stopTftBackgroundService()
  services.stopControllerLighting()
  while (unlisteners.length) unlisteners.pop()?.()
}
