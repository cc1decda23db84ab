// The tray menu as data: built in the current language, with a check mark
// before the current process priority.
import type { MenuEntry } from '../bridge/framework'

export const TRAY_ID = 'app-main-tray'

export const PRIORITY_KEYS = ['normal', 'above_normal', 'high'] as const
export type PriorityKey = (typeof PRIORITY_KEYS)[number]

const PRIORITY_LABELS: Record<PriorityKey, string> = {
  normal: 'tray.priorityNormal',
  above_normal: 'tray.priorityAboveNormal',
  high: 'tray.priorityHigh',
}

export const ITEM = {
  openMain: 'tray-open-main',
  prioritySubmenu: 'tray-priority-submenu',
  priorityPrefix: 'tray-priority-',
  exportLog: 'tray-export-log',
  quit: 'tray-quit',
} as const

export const CHECK_MARK = '✓ '

export function buildTrayMenuItems(t: (key: string) => string, currentPriority: string): MenuEntry[] {
  return [
    { id: ITEM.openMain, text: t('tray.openMain') },
    { separator: true },
    {
      id: ITEM.prioritySubmenu,
      text: t('tray.processPriority'),
      items: PRIORITY_KEYS.map((key) => ({
        id: ITEM.priorityPrefix + key,
        text: (key === currentPriority ? CHECK_MARK : '') + t(PRIORITY_LABELS[key]),
      })),
    },
    { separator: true },
    { id: ITEM.exportLog, text: t('setting.ExportLogs') },
    { separator: true },
    { id: ITEM.quit, text: t('tray.quit') },
  ]
}

export type TrayAction =
  | { kind: 'open' }
  | { kind: 'priority'; key: PriorityKey }
  | { kind: 'export' }
  | { kind: 'quit' }

/** What a chosen item does; unknown ids do nothing. */
export function trayActionFor(itemId: string): TrayAction | null {
  if (itemId === ITEM.openMain) return { kind: 'open' }
  if (itemId === ITEM.exportLog) return { kind: 'export' }
  if (itemId === ITEM.quit) return { kind: 'quit' }
  if (itemId.startsWith(ITEM.priorityPrefix)) {
    const key = itemId.slice(ITEM.priorityPrefix.length)
    if ((PRIORITY_KEYS as readonly string[]).includes(key)) return { kind: 'priority', key: key as PriorityKey }
  }
  return null
}
