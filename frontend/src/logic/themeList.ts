// Rules of a screen's theme list: limits, what an imported file is, whether a
// user file is still used by some screen, and the order thumbnails load in.
import { TFT_THEME_MAX_COUNT, TFT_THEME_MIN_COUNT, TFT_THEME_STORAGE_PREFIX } from './themeConfig'
import { isUserThemeFile } from './themeFiles'

export const THEME_FILE_FILTERS = [
  { name: 'Theme / Media', extensions: ['png', 'jpg', 'jpeg', 'gif', 'mp4', 'qz'] },
  { name: 'Images & Video', extensions: ['png', 'jpg', 'jpeg', 'gif', 'mp4'] },
  { name: 'Theme Pack', extensions: ['qz'] },
]
// A background is a medium: a pack is no background.
export const THEME_MEDIA_FILTERS = [THEME_FILE_FILTERS[1]]
export const THEME_PACK_FILTER = [{ name: 'Theme Pack', extensions: ['qz'] }]

export const canAddTheme = (count: number) => count < TFT_THEME_MAX_COUNT
export const canDeleteTheme = (count: number) => count > TFT_THEME_MIN_COUNT

export function isThemePackPath(path: string): boolean {
  return /\.qz$/i.test(path.trim())
}

/**
 * Whether any screen's stored theme list (other than the one given) still
 * names the file: a user file shared by two screens stays until neither uses it.
 */
export function themeFileUsedElsewhere(
  fileName: string,
  exceptStorageKey: string | null,
  storage: Pick<Storage, 'length' | 'key' | 'getItem'>,
): boolean {
  const name = fileName.trim()
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i)
    if (!key || !key.startsWith(TFT_THEME_STORAGE_PREFIX) || key === exceptStorageKey) continue
    try {
      const record = JSON.parse(storage.getItem(key) ?? 'null') as { themes?: Array<{ fileName?: unknown }> } | null
      if (record?.themes?.some((t) => typeof t?.fileName === 'string' && t.fileName.trim() === name)) return true
    } catch {
      // a damaged record names nothing
    }
  }
  return false
}

/**
 * The imported files no screen's stored theme list names (an editor for a
 * new medium cancelled, a background replaced and then not kept): each only
 * once, built-in media never.
 */
export function unusedImportedFiles(files: readonly string[], storage: Pick<Storage, 'length' | 'key' | 'getItem'>): string[] {
  const names = [...new Set(files.map((f) => f.trim()))]
  return names.filter((f) => isUserThemeFile(f) && !themeFileUsedElsewhere(f, null, storage))
}

export interface ThumbnailSequenceDeps {
  load(fileName: string): Promise<unknown>
  /** Resolves when the page is idle (at most a short wait). */
  idle(): Promise<void>
  /** Resolves at the next animation frame. */
  frame(): Promise<void>
}

/**
 * Loads missing thumbnails one after another once the page is idle, an
 * animation frame apart; a new list stops the running sequence first.
 */
export function createThumbnailSequencer(deps: ThumbnailSequenceDeps) {
  let run = 0
  return {
    async start(missing: readonly string[]): Promise<void> {
      const mine = ++run
      await deps.idle()
      for (let i = 0; i < missing.length; i++) {
        if (mine !== run) return
        if (i > 0) await deps.frame()
        if (mine !== run) return
        await deps.load(missing[i]).catch(() => undefined)
      }
    },
    stop(): void {
      run++
    },
  }
}
