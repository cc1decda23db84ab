// The desktop framework's page-side interface: window, tray and menu, app
// name and version, log, dialogs, opener and paths. Everything goes through
// invoke/listen of ipc.ts; nothing here knows the transport.
import { invoke, listen, type Unlisten } from './ipc'

export const MAIN_WINDOW = 'main'

/**
 * True when a back end answers the page: the desktop window, or the browser
 * harness that stands in for it. A page opened from a file has neither.
 */
export function insideFramework(): boolean {
  if (typeof window === 'undefined') return false
  return window.__ZEPHYRLINE_IPC__ !== undefined || /^https?:$/.test(window.location.protocol)
}

function windowCall(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  return invoke<void>(`plugin:window|${cmd}`, { label: MAIN_WINDOW, ...args })
}

export const mainWindow = {
  show: () => windowCall('show'),
  hide: () => windowCall('hide'),
  minimize: () => windowCall('minimize'),
  unminimize: () => windowCall('unminimize'),
  setFocus: () => windowCall('set_focus'),
  setFocusable: (value: boolean) => windowCall('set_focusable', { value }),
  setAlwaysOnTop: (value: boolean) => windowCall('set_always_on_top', { value }),
  /**
   * Where the desktop keeps always-on-top to itself (a Wayland session),
   * `{ desktop: 'gnome' | 'kde' | 'other' }` (older back ends: true); else false.
   */
  onTopByDesktop: () => invoke<unknown>('plugin:window|on_top_by_desktop', { label: MAIN_WINDOW }),
  startDragging: () => windowCall('start_dragging'),
  destroy: () => windowCall('destroy'),
  /** Calls the handler each time the main window gains the focus. */
  onFocus(handler: () => void): Promise<Unlisten> {
    return listen<{ label?: string; focused?: boolean }>('window://focus', (p) => {
      if (p?.focused && (p.label === undefined || p.label === MAIN_WINDOW)) handler()
    })
  },
}

export const appInfo = {
  name: () => invoke<string>('plugin:app|name'),
  version: () => invoke<string>('plugin:app|version'),
}

/** The log plug-in's levels. */
export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const
export type LogLevelNumber = (typeof LogLevel)[keyof typeof LogLevel]

export function writeLog(level: LogLevelNumber, message: string, location?: string): Promise<void> {
  return invoke<void>('plugin:log|log', { level, message, location: location ?? '' })
}

export interface DialogFilter {
  name: string
  extensions: string[]
}

/** The save-file dialog; resolves to the chosen path or null. */
export function saveDialog(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }) {
  return invoke<string | null>('plugin:dialog|save', { options })
}

/** The open-file dialog for one file; resolves to the chosen path or null. */
export function openDialog(options: { title?: string; filters?: DialogFilter[] }) {
  return invoke<string | null>('plugin:dialog|open', { options: { multiple: false, directory: false, ...options } })
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url })
}

export function resolveResource(path: string): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: 'resource', path })
}

/** The address under which the asset protocol serves a local file. */
export function assetUrl(path: string): string {
  const encoded = path
    .split('/')
    .map((part) => encodeURIComponent(part))
    .join('/')
  if (typeof window !== 'undefined' && window.__ZEPHYRLINE_IPC__) return `asset://localhost${encoded}`
  return new URL(`asset${encoded}`, new URL('./', window.location.href)).href
}

// ---- tray and menus ----

export interface MenuItemSpec {
  id: string
  text: string
  enabled?: boolean
  checked?: boolean
  items?: MenuEntry[]
}
export type MenuEntry = MenuItemSpec | { separator: true }

export interface TrayClickEvent {
  id: string
  type: string
  button?: string
  buttonState?: string
}

export const tray = {
  /** Builds a menu; the answer is its resource id, handed to `create`/`setMenu`. */
  newMenu: (items: MenuEntry[]) => invoke<number>('plugin:menu|new', { items }),
  create: (options: {
    id: string
    tooltip?: string
    menu?: number
    icon?: Uint8Array
    showMenuOnLeftClick?: boolean
  }) => invoke<void>('plugin:tray|new', options),
  removeById: (id: string) => invoke<void>('plugin:tray|remove_by_id', { id }),
  setMenu: (id: string, menu: number) => invoke<void>('plugin:tray|set_menu', { id, menu }),
  setTooltip: (id: string, tooltip: string) => invoke<void>('plugin:tray|set_tooltip', { id, tooltip }),
  onMenu: (handler: (itemId: string) => void) =>
    listen<{ id?: string }>('tray://menu', (p) => {
      if (typeof p?.id === 'string') handler(p.id)
    }),
  onClick: (handler: (event: TrayClickEvent) => void) => listen<TrayClickEvent>('tray://click', handler),
}

export { invoke, listen, type Unlisten }
