// A screen's brightness and rotation. They live in the screen's theme record
// in local storage ("hmi-tft-device-theme-" + device key), beside its theme
// list, so the same key finds them again after a replug or a restart. Only
// these two values are touched here; the rest of a usable record is kept as
// it is, and a screen without one gets its profile's default themes.
import {
  getTftProfile,
  normalizeTftBrightness,
  normalizeTftRotation,
  TFT_BRIGHTNESS_DEFAULT,
  type TftRotation,
} from './tftDevice'

export const TFT_THEME_STORAGE_PREFIX = 'hmi-tft-device-theme-'
export const TFT_THEME_RECORD_VERSION = 1

export interface TftDisplaySettings {
  brightness: number
  rotate: TftRotation
}

export type SettingsStorage = Pick<Storage, 'getItem' | 'setItem'>

function defaultStorage(): SettingsStorage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage
  } catch {
    return undefined
  }
}

export function tftThemeStorageKey(deviceKey: string): string | null {
  const key = deviceKey.trim()
  return key === '' ? null : TFT_THEME_STORAGE_PREFIX + key
}

type StoredRecord = Record<string, unknown> & { themes: unknown[] }

function readRecord(storage: SettingsStorage | undefined, storageKey: string): StoredRecord | null {
  try {
    const text = storage?.getItem(storageKey)
    if (!text) return null
    const value: unknown = JSON.parse(text)
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
    const record = value as Record<string, unknown>
    if (record.version !== TFT_THEME_RECORD_VERSION) return null
    if (!Array.isArray(record.themes) || record.themes.length === 0) return null
    return record as StoredRecord
  } catch {
    return null
  }
}

function defaultRecord(productPid: number): StoredRecord {
  const profile = getTftProfile(productPid)
  const themes = profile.defaultThemes.map((t) => ({
    id: t.id,
    fileName: t.fileName,
    ...(t.name ? { name: t.name } : {}),
    custom: false,
    widgets: [],
  }))
  return {
    version: TFT_THEME_RECORD_VERSION,
    themes,
    activeFileName: themes[0]?.fileName ?? '',
    activeThemeId: themes[0]?.id ?? '',
    brightness: TFT_BRIGHTNESS_DEFAULT,
    rotate: profile.defaultRotate,
  }
}

export function loadTftDisplaySettings(
  deviceKey: string,
  productPid: number,
  storage: SettingsStorage | undefined = defaultStorage(),
): TftDisplaySettings {
  const profile = getTftProfile(productPid)
  const storageKey = tftThemeStorageKey(deviceKey)
  const record = storageKey ? readRecord(storage, storageKey) : null
  return {
    brightness: normalizeTftBrightness(record?.brightness),
    rotate: normalizeTftRotation(record?.rotate, profile),
  }
}

/** Writes the given values into the screen's record; nothing without a key. */
export function saveTftDisplaySettings(
  deviceKey: string,
  productPid: number,
  patch: Partial<TftDisplaySettings>,
  storage: SettingsStorage | undefined = defaultStorage(),
): void {
  const storageKey = tftThemeStorageKey(deviceKey)
  if (!storageKey || !storage) return
  const profile = getTftProfile(productPid)
  const record = readRecord(storage, storageKey) ?? defaultRecord(productPid)
  const current = loadTftDisplaySettings(deviceKey, productPid, storage)
  record.brightness = normalizeTftBrightness(patch.brightness ?? current.brightness)
  record.rotate = normalizeTftRotation(patch.rotate ?? current.rotate, profile)
  try {
    storage.setItem(storageKey, JSON.stringify(record))
  } catch {
    // A full or refused storage keeps the old values; the screen still works.
  }
}
