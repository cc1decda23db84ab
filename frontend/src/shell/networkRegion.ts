// Which theme library the user is sent to: decided by the time zone.
import { pageLocalStorage, type PageStore } from '../logic/pageStorage'

export type NetworkRegion = 'cn' | 'global'

export const NETWORK_REGION_KEY = 'zl.networkRegion'

const CN_ZONES = new Set([
  'Asia/Shanghai',
  'Asia/Chongqing',
  'Asia/Urumqi',
  'Asia/Harbin',
  'Asia/Kashgar',
  'Asia/Beijing',
])

const THEME_LIBRARY: Record<NetworkRegion, string> = {
  cn: 'https://zephyrline.cn/themes',
  global: 'https://zephyrline.io/themes',
}

let current: NetworkRegion | null = null

export function regionForTimeZone(zone: string | undefined | null): NetworkRegion {
  if (!zone) return 'cn'
  return CN_ZONES.has(zone) ? 'cn' : 'global'
}

type Store = PageStore
const storage = pageLocalStorage

export function detectNetworkRegion(
  zone: () => string | undefined = () => Intl.DateTimeFormat().resolvedOptions().timeZone,
  store: Store | null = storage(),
): NetworkRegion {
  let tz: string | undefined
  try {
    tz = zone()
  } catch {
    tz = undefined
  }
  current = regionForTimeZone(tz)
  try {
    store?.setItem(NETWORK_REGION_KEY, current)
  } catch {
    // A full or refused storage only costs the remembered value.
  }
  return current
}

export function getNetworkRegion(store: Store | null = storage()): NetworkRegion {
  if (current) return current
  try {
    const stored = store?.getItem(NETWORK_REGION_KEY)
    if (stored === 'cn' || stored === 'global') return stored
  } catch {
    // fall through
  }
  return 'cn'
}

export function themeLibraryUrl(region: NetworkRegion = getNetworkRegion()): string {
  return THEME_LIBRARY[region]
}

/** Forgets the detected region (tests). */
export function resetNetworkRegion(): void {
  current = null
}
