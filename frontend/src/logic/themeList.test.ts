import { describe, expect, it } from 'vitest'
import {
  canAddTheme,
  canDeleteTheme,
  createThumbnailQueue,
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

  it('loads thumbnails the active first, then those in view, clips beside pictures; a new list stops the old run', async () => {
    const loaded: string[] = []
    const hold = new Map<string, () => void>()
    const queue = createThumbnailQueue({
      load: async (f) => {
        loaded.push(f)
        if (f.startsWith('slow')) await new Promise<void>((r) => hold.set(f, r))
        if (f === 'bad.png') throw new Error('bad')
      },
      lane: (f) => (f.endsWith('.mp4') ? 'clip' : 'picture'),
      idle: async () => {},
    })
    queue.seen('e.png', true)
    queue.seen('c.png', true)
    queue.seen('c.png', false)
    const first = queue.start(['slow1.mp4', 'slow2.mp4', 'bad.png', 'b.png', 'c.png', 'd.png', 'e.png', 'slowactive.png'], 'slowactive.png')
    await new Promise((r) => setTimeout(r, 0))
    // The active one alone, then two pictures at a time beside the clips: a
    // slow clip holds no picture back, a failed one does not stop its lane.
    expect(loaded).toEqual(['slowactive.png'])
    hold.get('slowactive.png')?.()
    await new Promise((r) => setTimeout(r, 0))
    expect(loaded).toEqual(['slowactive.png', 'e.png', 'bad.png', 'slow1.mp4', 'b.png', 'c.png', 'd.png'])
    const second = queue.start(['x.mp4', 'y.png'])
    hold.get('slow1.mp4')?.()
    await Promise.all([first, second])
    expect(loaded.slice(7)).toEqual(['y.png', 'x.mp4'])
  })
})
