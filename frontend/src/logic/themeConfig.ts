// A screen's stored theme list with its brightness and rotation, under
// "hmi-tft-device-theme-" + the device key. Loading repairs what it finds
// (and writes the repair back); a record that cannot be used gives the
// product's default themes.
import { isIdentityCrop, normalizeCrop, type ThemeCrop } from './crop'
import { isBuiltinThemeFile, isUserThemeFile, normalizeThemeName, registerMediaExt, isScrambledUserPackFile } from './themeFiles'

export const TFT_THEME_STORAGE_PREFIX = 'hmi-tft-device-theme-'
export const TFT_THEME_RECORD_VERSION = 1
export const TFT_THEME_MAX_COUNT = 20
export const TFT_THEME_MIN_COUNT = 1
export const TFT_BRIGHTNESS_DEFAULT = 85

export type Rotation = 0 | 90 | 180 | 270

export interface TftThemeEntry<W = unknown> {
  id: string
  fileName: string
  name?: string
  crop?: ThemeCrop
  custom: boolean
  mediaExt?: string
  widgets: W[]
}

export interface TftThemeConfig<W = unknown> {
  version: 1
  themes: TftThemeEntry<W>[]
  activeFileName: string
  activeThemeId: string
  brightness: number
  rotate: Rotation
}

/** What a screen's product contributes: its defaults and allowed rotations. */
export interface ThemeProfile<W = unknown> {
  defaultThemes: ReadonlyArray<{ id: string; fileName: string; name?: string; widgets?: readonly unknown[] }>
  defaultRotate: Rotation
  allowedRotates: readonly Rotation[]
  /** The stored widget list, cleaned (at most four, in slot order). */
  normalizeWidgets(raw: unknown): W[]
}

export type ThemeStorage = Pick<Storage, 'getItem' | 'setItem'>

export function themeStorageKey(deviceKey: string): string | null {
  const key = deviceKey.trim()
  return key === '' ? null : TFT_THEME_STORAGE_PREFIX + key
}

export function newThemeId(now = Date.now()): string {
  return `theme-${now.toString(36)}`
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export function normalizeBrightness(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return TFT_BRIGHTNESS_DEFAULT
  return Math.min(100, Math.max(5, Math.round(v)))
}

export function normalizeRotate<W>(v: unknown, profile: ThemeProfile<W>): Rotation {
  return profile.allowedRotates.includes(v as Rotation) ? (v as Rotation) : profile.defaultRotate
}

/** One entry as stored, or null when it has no id or file name. */
export function normalizeThemeEntry<W>(raw: unknown, profile: ThemeProfile<W>): TftThemeEntry<W> | null {
  if (!isRecord(raw)) return null
  if (typeof raw.id !== 'string' || raw.id.trim() === '') return null
  if (typeof raw.fileName !== 'string' || raw.fileName.trim() === '') return null
  const entry: TftThemeEntry<W> = {
    id: raw.id,
    fileName: raw.fileName,
    custom: raw.custom === true,
    widgets: profile.normalizeWidgets(raw.widgets),
  }
  const name = normalizeThemeName(raw.name)
  if (name !== undefined) entry.name = name
  if (raw.crop !== undefined && raw.crop !== null) {
    const crop = normalizeCrop(raw.crop)
    if (!isIdentityCrop(crop)) entry.crop = crop
  }
  if (typeof raw.mediaExt === 'string' && raw.mediaExt.trim() !== '') entry.mediaExt = raw.mediaExt.trim().toLowerCase()
  return entry
}

function orderEntry<W>(e: TftThemeEntry<W>): TftThemeEntry<W> {
  // Stored key order: id, fileName, name, crop, custom, mediaExt, widgets.
  const out: TftThemeEntry<W> = { id: e.id, fileName: e.fileName } as TftThemeEntry<W>
  if (e.name !== undefined) out.name = e.name
  if (e.crop !== undefined) out.crop = e.crop
  out.custom = e.custom
  if (e.mediaExt !== undefined) out.mediaExt = e.mediaExt
  out.widgets = e.widgets
  return out
}

export function defaultThemeEntries<W>(profile: ThemeProfile<W>): TftThemeEntry<W>[] {
  return profile.defaultThemes.map((t) =>
    orderEntry({
      id: t.id,
      fileName: t.fileName,
      ...(normalizeThemeName(t.name) ? { name: normalizeThemeName(t.name) } : {}),
      custom: false,
      widgets: profile.normalizeWidgets(t.widgets ?? []),
    }),
  )
}

function buildRecord<W>(
  themes: TftThemeEntry<W>[],
  activeId: string | undefined,
  activeFile: string | undefined,
  brightness: unknown,
  rotate: unknown,
  profile: ThemeProfile<W>,
): TftThemeConfig<W> {
  const active =
    themes.find((t) => t.id === activeId) ?? themes.find((t) => t.fileName === activeFile) ?? themes[0]
  return {
    version: 1,
    themes,
    activeFileName: active.fileName,
    activeThemeId: active.id,
    brightness: normalizeBrightness(brightness),
    rotate: normalizeRotate(rotate, profile),
  }
}

function registerAll<W>(config: TftThemeConfig<W>): void {
  for (const t of config.themes) if (t.mediaExt) registerMediaExt(t.fileName, t.mediaExt)
}

function defaults<W>(profile: ThemeProfile<W>): TftThemeConfig<W> {
  const themes = defaultThemeEntries(profile)
  return buildRecord(themes, themes[0]?.id, undefined, TFT_BRIGHTNESS_DEFAULT, profile.defaultRotate, profile)
}

function write<W>(storage: ThemeStorage | undefined, storageKey: string, config: TftThemeConfig<W>): void {
  try {
    storage?.setItem(storageKey, JSON.stringify(config))
  } catch {
    // a full or refused storage keeps the old record; this run goes on with the new one
  }
}

/** The stored record, repaired; the defaults when there is none that can be used. Never fails. */
export function loadTftThemeConfig<W>(
  deviceKey: string,
  profile: ThemeProfile<W>,
  storage: ThemeStorage | undefined,
): TftThemeConfig<W> {
  try {
    const storageKey = themeStorageKey(deviceKey)
    const text = storageKey ? storage?.getItem(storageKey) : null
    if (!storageKey || !text) return defaults(profile)
    const stored: unknown = JSON.parse(text)
    if (!isRecord(stored) || stored.version !== TFT_THEME_RECORD_VERSION) return defaults(profile)
    const storedThemes: unknown[] | null = Array.isArray(stored.themes) ? stored.themes : null
    if (!storedThemes || storedThemes.length === 0) return defaults(profile)
    const entries = storedThemes
      .map((raw) => normalizeThemeEntry(raw, profile))
      .filter((e): e is TftThemeEntry<W> => e !== null)
    if (entries.length === 0) return defaults(profile)

    // Built-in themes take the product's exact file name, and its name and
    // widgets where the stored entry has none.
    const byFile = new Map(defaultThemeEntries(profile).map((d) => [d.fileName, d]))
    let changed = false
    const merged = entries.map((e, i) => {
      const trimmed = e.fileName.trim()
      const def = byFile.get(trimmed)
      if (!def || e.custom || isUserThemeFile(trimmed)) return e
      const raw = storedThemes[i] as Record<string, unknown>
      const out: TftThemeEntry<W> = { ...e, fileName: def.fileName, custom: false }
      if (out.name === undefined && def.name !== undefined) {
        out.name = def.name
        changed = true
      }
      if (out.widgets.length === 0 && def.widgets.length > 0) {
        out.widgets = def.widgets
        changed = true
      }
      if (raw.fileName !== def.fileName || raw.custom !== false) changed = true
      return orderEntry(out)
    })
    const config = buildRecord(
      merged.map(orderEntry),
      typeof stored.activeThemeId === 'string' ? stored.activeThemeId : undefined,
      typeof stored.activeFileName === 'string' ? stored.activeFileName : undefined,
      stored.brightness,
      stored.rotate,
      profile,
    )
    if (changed) write(storage, storageKey, config)
    registerAll(config)
    return config
  } catch {
    return defaults(profile)
  }
}

export interface ThemeConfigPatch {
  themes?: unknown[]
  activeThemeId?: string
  activeFileName?: string
  brightness?: number
  rotate?: number
}

/** Merges the patch over the current record and writes it; nothing without a storage key. */
export function saveTftThemeConfig<W>(
  deviceKey: string,
  profile: ThemeProfile<W>,
  storage: ThemeStorage | undefined,
  patch: ThemeConfigPatch,
): TftThemeConfig<W> {
  const current = loadTftThemeConfig(deviceKey, profile, storage)
  const storageKey = themeStorageKey(deviceKey)
  let themes = current.themes
  if (patch.themes) {
    const list = patch.themes
      .map((raw) => normalizeThemeEntry(raw, profile))
      .filter((e): e is TftThemeEntry<W> => e !== null)
      .map(orderEntry)
    if (list.length > 0) themes = list
  }
  const activeId =
    patch.activeThemeId ??
    themes.find((t) => t.fileName === (patch.activeFileName ?? current.activeFileName))?.id ??
    current.activeThemeId
  const config = buildRecord(
    themes,
    activeId,
    patch.activeFileName ?? current.activeFileName,
    patch.brightness ?? current.brightness,
    patch.rotate ?? current.rotate,
    profile,
  )
  if (patch.activeFileName !== undefined) config.activeFileName = patch.activeFileName
  if (storageKey) write(storage, storageKey, config)
  registerAll(config)
  return config
}

/** Replaces the theme with the same id, or appends it, and makes it the active one. */
export function upsertTftTheme<W>(
  deviceKey: string,
  profile: ThemeProfile<W>,
  storage: ThemeStorage | undefined,
  theme: unknown,
): TftThemeConfig<W> {
  const current = loadTftThemeConfig(deviceKey, profile, storage)
  const entry = normalizeThemeEntry(theme, profile)
  if (!entry) return current
  const existing = current.themes.find((t) => t.id === entry.id)
  if (!entry.mediaExt && existing?.mediaExt) entry.mediaExt = existing.mediaExt
  const themes = existing
    ? current.themes.map((t) => (t.id === entry.id ? entry : t))
    : [...current.themes, entry]
  return saveTftThemeConfig(deviceKey, profile, storage, {
    themes,
    activeThemeId: entry.id,
    activeFileName: entry.fileName,
  })
}

/**
 * Removes a theme; the one that takes its place (or the new last one)
 * becomes active, whichever was active before. Answers the remaining list.
 */
export function removeTftTheme<W>(
  deviceKey: string,
  profile: ThemeProfile<W>,
  storage: ThemeStorage | undefined,
  themeId: string,
): TftThemeEntry<W>[] {
  const current = loadTftThemeConfig(deviceKey, profile, storage)
  const at = current.themes.findIndex((t) => t.id === themeId)
  if (at < 0 || current.themes.length <= TFT_THEME_MIN_COUNT) return current.themes
  const themes = current.themes.filter((t) => t.id !== themeId)
  const next = themes[Math.min(at, themes.length - 1)]
  return saveTftThemeConfig(deviceKey, profile, storage, {
    themes,
    activeThemeId: next.id,
    activeFileName: next.fileName,
  }).themes
}

/** Fills in the medium of scrambled pack themes that lack it; answers whether anything changed. */
export async function migrateThemeMediaExt<W>(
  deviceKey: string,
  profile: ThemeProfile<W>,
  storage: ThemeStorage | undefined,
  mediaExtOf: (fileName: string) => Promise<string | null | undefined>,
): Promise<boolean> {
  const current = loadTftThemeConfig(deviceKey, profile, storage)
  let changed = false
  const themes = await Promise.all(
    current.themes.map(async (t) => {
      if (t.mediaExt || !isScrambledUserPackFile(t.fileName)) return t
      try {
        const ext = (await mediaExtOf(t.fileName))?.trim().toLowerCase()
        if (!ext) return t
        changed = true
        return { ...t, mediaExt: ext }
      } catch {
        return t
      }
    }),
  )
  if (changed) saveTftThemeConfig(deviceKey, profile, storage, { themes })
  return changed
}

export function isBuiltinTheme(entry: TftThemeEntry<unknown>): boolean {
  return !entry.custom && isBuiltinThemeFile(entry.fileName)
}
