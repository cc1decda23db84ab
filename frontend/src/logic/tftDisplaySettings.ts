// A screen's brightness and rotation: the two values of its stored theme
// configuration that the display bar and the connection use.
import { loadTftThemeConfig, saveTftThemeConfig, type Rotation, type ThemeStorage } from './themeConfig'
import { pageLocalStorage } from './pageStorage'
import { tftThemeProfile } from './tftDevice'

export interface TftDisplaySettings {
  brightness: number
  rotate: Rotation
}

const defaultStorage = (): ThemeStorage | undefined => pageLocalStorage() ?? undefined

export function loadTftDisplaySettings(
  deviceKey: string,
  productPid: number,
  storage: ThemeStorage | undefined = defaultStorage(),
): TftDisplaySettings {
  const { brightness, rotate } = loadTftThemeConfig(deviceKey, tftThemeProfile(productPid), storage)
  return { brightness, rotate }
}

/** Writes the given values into the screen's record; nothing without a key. */
export function saveTftDisplaySettings(
  deviceKey: string,
  productPid: number,
  patch: Partial<TftDisplaySettings>,
  storage: ThemeStorage | undefined = defaultStorage(),
): void {
  saveTftThemeConfig(deviceKey, tftThemeProfile(productPid), storage, patch)
}
