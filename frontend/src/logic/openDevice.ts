// Which device's page is open on a device list (the DIY screens, the HID
// devices), kept for the window's session: a page that is reloaded (after
// its web process ended in a hang or a crash, or by hand) opens that
// device's page again once the device is listed. Closing it, the device
// leaving the list and going to another page forget it, so a device list
// visited anew starts on its list as before.
import type { SessionStore } from './pageStorage'

export const OPEN_DEVICE_PREFIX = 'open-device-'

export interface OpenDeviceMemory {
  /** A device's page was opened. */
  opened(key: string): void
  /** The list shows again: closed by the user, the device gone, the page left. */
  closed(): void
  /** The device to open again now that these are listed, once; null for none. */
  reopen(listed: readonly string[]): string | null
  /** A device waits to be opened again. */
  readonly waiting: boolean
}

export function createOpenDeviceMemory(store: SessionStore | null, list: string): OpenDeviceMemory {
  const item = OPEN_DEVICE_PREFIX + list
  // A refused or full storage keeps nothing: the page then starts on its list.
  const attempt = <T>(fn: () => T, otherwise: T): T => {
    try {
      return store ? fn() : otherwise
    } catch {
      return otherwise
    }
  }
  const stored = attempt(() => store!.getItem(item), null)
  let wanted: string | null = stored !== null && stored.trim() !== '' ? stored : null

  return {
    opened(key) {
      wanted = null
      attempt(() => store!.setItem(item, key), undefined)
    },
    closed() {
      wanted = null
      attempt(() => store!.removeItem(item), undefined)
    },
    reopen(listed) {
      if (wanted === null || !listed.includes(wanted)) return null
      const key = wanted
      wanted = null
      return key
    },
    get waiting() {
      return wanted !== null
    },
  }
}
