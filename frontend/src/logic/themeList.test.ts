import { describe, expect, it } from 'vitest'
import {
  canAddTheme,
  canDeleteTheme,
  createThumbnailSequencer,
  isThemePackPath,
  themeFileUsedElsewhere,
  unusedImportedFiles,
} from './themeList'

function storage(entries: Record<string, string>) {
  const keys = Object.keys(entries)
  return { length: keys.length, key: (i: number) => keys[i] ?? null, getItem: (k: string) => entries[k] ?? null }
}

describe('theme list rules', () => {
  it('limits and kinds', () => {
    expect([canAddTheme(19), canAddTheme(20)]).toEqual([true, false])
    expect([canDeleteTheme(1), canDeleteTheme(2)]).toEqual([false, true])
    expect([isThemePackPath('/a/b.QZ '), isThemePackPath('/a/b.qz.png')]).toEqual([true, false])
  })

  it('finds a user file still named by another screen', () => {
    const s = storage({
      'hmi-tft-device-theme-A': JSON.stringify({ themes: [{ fileName: 'user-1.png' }] }),
      'hmi-tft-device-theme-B': JSON.stringify({ themes: [{ fileName: ' user-2.gif ' }] }),
      'hmi-tft-device-theme-C': '{broken',
      SettingStore: JSON.stringify({ themes: [{ fileName: 'user-3.png' }] }),
    })
    expect(themeFileUsedElsewhere('user-2.gif', 'hmi-tft-device-theme-A', s)).toBe(true)
    expect(themeFileUsedElsewhere('user-1.png', 'hmi-tft-device-theme-A', s)).toBe(false)
    expect(themeFileUsedElsewhere('user-3.png', null, s)).toBe(false)
    // Files imported for an editor that kept none of them: only those no screen names go.
    expect(unusedImportedFiles(['user-1.png', 'user-9.png', ' user-9.png', 'user-2.gif', '1.png', 'user-3.png'], s)).toEqual([
      'user-9.png',
      'user-3.png',
    ])
  })

  it('loads thumbnails one by one, and a new list stops the old run', async () => {
    const loaded: string[] = []
    let release: () => void = () => {}
    const seq = createThumbnailSequencer({
      load: async (f) => {
        loaded.push(f)
        if (f === 'b') await new Promise<void>((r) => (release = r))
        if (f === 'x') throw new Error('bad')
      },
      idle: async () => {},
      frame: async () => {},
    })
    const first = seq.start(['a', 'b', 'c'])
    await new Promise((r) => setTimeout(r, 0))
    const second = seq.start(['x', 'y'])
    release()
    await Promise.all([first, second])
    expect(loaded).toEqual(['a', 'b', 'x', 'y'])
  })
})
