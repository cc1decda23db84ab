// Theme media file names: which are built in, which the user imported, which
// are scrambled packs, what kind of medium each holds, and how a theme is
// named and exported.
export const BUILTIN_THEME_FILES: readonly string[] = [
  '640x480px01.mp4',
  '640x480px02.mp4',
  '640x480px03.mp4',
  '640x480px04.mp4',
  '640x480px05.mp4',
  '480x800px01.mp4',
  '480x800px02.mp4',
]

export type ThemeMediaKind = 'image' | 'gif' | 'mp4'

export function isBuiltinThemeFile(name: string): boolean {
  return BUILTIN_THEME_FILES.includes(name.trim())
}

export function isUserThemeFile(name: string): boolean {
  return name.trim().startsWith('user-')
}

/** "user-", at least one character, ".qz" (any case). */
export function isScrambledUserPackFile(name: string): boolean {
  return /^user-.+\.qz$/i.test(name.trim())
}

const MEDIA_EXT = /\.(png|jpe?g|gif|mp4)$/i

/** Scrambled pack files and the medium each holds, learnt from the stored configurations. */
const mediaExtRegister = new Map<string, string>()

/** An empty extension, or a name that is no scrambled pack file, forgets the name. */
export function registerMediaExt(fileName: string, ext: string | undefined): void {
  const name = fileName.trim()
  const e = (ext ?? '').trim().toLowerCase()
  if (e === '' || !isScrambledUserPackFile(name)) mediaExtRegister.delete(name)
  else mediaExtRegister.set(name, e)
}

export function registeredMediaExt(fileName: string): string | undefined {
  return mediaExtRegister.get(fileName.trim())
}

/** The name the medium is known by: a pack's inner name, or its name with the registered extension. */
export function effectiveThemeFileName(fileName: string): string {
  const name = fileName.trim()
  if (!isScrambledUserPackFile(name)) return name
  const inner = name.slice(0, -3)
  if (MEDIA_EXT.test(inner)) return inner
  const ext = mediaExtRegister.get(name)
  return ext ? `${inner}.${ext}` : name
}

export function themeMediaKind(fileName: string): ThemeMediaKind {
  const eff = effectiveThemeFileName(fileName)
  if (/\.gif(?:[?#].*)?$/i.test(eff)) return 'gif'
  if (/\.mp4(?:[?#].*)?$/i.test(eff)) return 'mp4'
  return 'image'
}

export interface NamedTheme {
  fileName: string
  name?: string
  custom?: boolean
}

/** The interface's label that stands for a theme without a name of its own, or null. */
function standInLabel(theme: NamedTheme): { key: string; params?: Record<string, string> } | null {
  if (theme.name?.trim()) return null
  const file = theme.fileName.trim()
  if (theme.custom || isUserThemeFile(file)) return { key: 'device.themeCustomLabel' }
  const bundled = /^(\d+)\.mp4$/i.exec(file)
  return bundled ? { key: 'device.themeBundledLabel', params: { index: bundled[1] } } : null
}

export function themeDisplayName(theme: NamedTheme, t: (key: string, params?: Record<string, string | number>) => string): string {
  const label = standInLabel(theme)
  return label ? t(label.key, label.params) : theme.name?.trim() || theme.fileName.trim()
}

/** Whether the shown name is the theme's own text (its name, its file's), not the interface's. */
export function themeNameIsOwn(theme: NamedTheme): boolean {
  return standInLabel(theme) === null
}

export const THEME_NAME_MAX = 64

/** Trimmed and cut to 64 characters; undefined when empty. */
export function normalizeThemeName(name: unknown): string | undefined {
  if (typeof name !== 'string') return undefined
  const cut = [...name.trim()].slice(0, THEME_NAME_MAX).join('')
  return cut === '' ? undefined : cut
}

/** The suggested pack file name: characters that no file system takes become "_". */
export function themePackFileName(theme: NamedTheme): string {
  const base = theme.name?.trim() || theme.fileName.trim().replace(/\.[^./\\]*$/, '') || 'theme'
  // eslint-disable-next-line no-control-regex
  const safe = [...base.replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_')].slice(0, THEME_NAME_MAX).join('')
  return `${safe}.qz`
}

/** Where an export writes the pack and its preview picture. */
export function themePackPaths(chosen: string): { pack: string; preview: string } {
  const pack = /\.qz$/i.test(chosen) ? chosen : `${chosen}.qz`
  return { pack, preview: `${pack.slice(0, -3)}.jpg` }
}
