// Opening, hiding and leaving: the window's close button only hides it; the
// tray's quit item is the one way out.
import { invoke } from '../bridge/ipc'
import { mainWindow } from '../bridge/framework'
import { resumeForegroundPreview, suspendForegroundPreview } from './foregroundPreview'

export const TOPMOST_PULSE_MS = 280

export interface WindowDeps {
  win: Pick<
    typeof mainWindow,
    'show' | 'hide' | 'unminimize' | 'setFocus' | 'setFocusable' | 'setAlwaysOnTop' | 'destroy'
  >
  keepOnTop: () => boolean
  resume: () => Promise<void>
  suspend: () => Promise<void>
  exitApp: () => Promise<void>
  setTimeout: (fn: () => void, ms: number) => unknown
}

let keepOnTop: () => boolean = () => false

/** The settings store tells whether the window stays topmost once opened. */
export function setKeepOnTopSource(source: () => boolean): void {
  keepOnTop = source
}

const defaults = (): WindowDeps => ({
  win: mainWindow,
  keepOnTop,
  resume: resumeForegroundPreview,
  suspend: suspendForegroundPreview,
  exitApp: () => invoke<void>('exit_app'),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
})

/** Brings the window in front: a brief topmost state beats focus stealing rules. */
export async function openMainWindow(deps: WindowDeps = defaults()): Promise<void> {
  await deps.win.setFocusable(true)
  await deps.win.show()
  await deps.win.unminimize()
  await deps.win.setAlwaysOnTop(true)
  await deps.win.setFocus()
  if (!deps.keepOnTop()) {
    deps.setTimeout(() => {
      deps.win.setAlwaysOnTop(false).catch(() => {})
    }, TOPMOST_PULSE_MS)
  }
  await deps.resume()
}

export async function hideMainWindow(deps: WindowDeps = defaults()): Promise<void> {
  await deps.suspend()
  await deps.win.hide()
}

export async function quitApplication(deps: WindowDeps = defaults()): Promise<void> {
  try {
    await deps.exitApp()
  } catch (e) {
    console.error('[tray] exit_app failed', e)
    await deps.win.destroy().catch(() => {})
  }
}
