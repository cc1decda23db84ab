// Theme mode and card opacity on the document root. Runs before the store
// exists, so the first paint already has the user's colours.
export type ThemeMode = 'light' | 'dark'

export const SETTING_STORE_KEY = 'SettingStore'
export const DEFAULT_CARD_OPACITY = 50

type Root = Pick<HTMLElement, 'setAttribute'> & { style: Pick<CSSStyleDeclaration, 'setProperty'> }

function documentRoot(): Root | undefined {
  return typeof document === 'undefined' ? undefined : document.documentElement
}

/** "light" only when the stored store says exactly that; dark otherwise. */
export function readStoredThemeMode(
  storage: Pick<Storage, 'getItem'> | undefined = typeof localStorage === 'undefined' ? undefined : localStorage,
): ThemeMode {
  try {
    const text = storage?.getItem(SETTING_STORE_KEY)
    if (!text) return 'dark'
    const parsed: unknown = JSON.parse(text)
    return (parsed as { themeMode?: unknown } | null)?.themeMode === 'light' ? 'light' : 'dark'
  } catch {
    return 'dark'
  }
}

export function applyThemeMode(mode: ThemeMode, root: Root | undefined = documentRoot()): void {
  if (!root) return
  root.setAttribute('data-theme', mode)
  root.style.setProperty('color-scheme', mode)
}

/** Whole percent in 10..100; anything that is not a finite number gives the default. */
export function clampCardOpacity(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_CARD_OPACITY
  return Math.min(100, Math.max(10, Math.round(value)))
}

export function applyCardOpacity(value: number, root: Root | undefined = documentRoot()): void {
  root?.style.setProperty('--hy-card-opacity', String(value))
}
