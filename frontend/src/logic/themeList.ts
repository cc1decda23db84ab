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

export type ThumbnailLane = 'clip' | 'picture'

export interface ThumbnailQueueDeps {
  load(fileName: string): Promise<unknown>
  /** Clips and pictures load side by side: a slow clip holds no picture back. */
  lane(fileName: string): ThumbnailLane
  /** Resolves when the page is idle (at most a short wait). */
  idle(): Promise<void>
}

/** Loads at a time in each lane: pictures are decoded by two workers, clips go one by one. */
export const THUMBNAIL_LANES: Record<ThumbnailLane, number> = { picture: 2, clip: 1 }

/**
 * Loads the missing thumbnails once the page is idle, a few at a time in each
 * lane: the active theme's first, then those of the cards in view, then the
 * rest in list order. A new list stops the running one (a load under way
 * finishes for the cache).
 */
export function createThumbnailQueue(deps: ThumbnailQueueDeps) {
  let run = 0
  let waiting: string[] = []
  let first = ''
  const inView = new Set<string>()

  function next(lane: ThumbnailLane): string | undefined {
    const mine = waiting.filter((f) => deps.lane(f) === lane)
    const pick = mine.find((f) => inView.has(f)) ?? mine[0]
    if (pick !== undefined) waiting = waiting.filter((f) => f !== pick)
    return pick
  }

  async function drain(lane: ThumbnailLane, mine: number): Promise<void> {
    for (let f = next(lane); f !== undefined && mine === run; f = mine === run ? next(lane) : undefined)
      await deps.load(f).catch(() => undefined)
  }

  return {
    async start(missing: readonly string[], active = ''): Promise<void> {
      const mine = ++run
      waiting = [...new Set(missing)]
      first = active
      await deps.idle()
      if (mine !== run) return
      // The active theme's alone, so that nothing competes with it.
      if (waiting.includes(first)) {
        waiting = waiting.filter((f) => f !== first)
        await deps.load(first).catch(() => undefined)
        if (mine !== run) return
      }
      const lanes = Object.entries(THUMBNAIL_LANES) as [ThumbnailLane, number][]
      await Promise.all(lanes.flatMap(([lane, n]) => Array.from({ length: n }, () => drain(lane, mine))))
    },
    /** A card came into view (or left it). */
    seen(fileName: string, visible: boolean): void {
      if (visible) inView.add(fileName)
      else inView.delete(fileName)
    },
    stop(): void {
      run++
      waiting = []
    },
  }
}
