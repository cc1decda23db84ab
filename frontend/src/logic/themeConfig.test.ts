// A screen's stored themes: repair, merge with the product's defaults, and the
// list operations, over an in-memory storage.
import { describe, expect, it } from 'vitest'
import {
  loadTftThemeConfig,
  migrateThemeMediaExt,
  removeTftTheme,
  saveTftThemeConfig,
  upsertTftTheme,
  type ThemeProfile,
} from './themeConfig'
import { themeMediaKind } from './themeFiles'

type W = { id: string }
const profile: ThemeProfile<W> = {
  defaultThemes: [
    { id: 'theme-1', fileName: '640x480px01.mp4', name: '幻涌', widgets: [{ id: 'w1' }] },
    { id: 'theme-2', fileName: '640x480px02.mp4' },
  ],
  defaultRotate: 0,
  allowedRotates: [0, 90, 180, 270],
  normalizeWidgets: (raw) =>
    Array.isArray(raw) ? raw.filter((w): w is W => typeof w?.id === 'string').slice(0, 4) : [],
}

function memory(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init))
  let writes = 0
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes++
      data.set(k, v)
    },
    get writes() {
      return writes
    },
    read: (k: string) => JSON.parse(data.get(k) ?? 'null'),
  }
}

const KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'
const SK = `hmi-tft-device-theme-${KEY}`

describe('theme configuration', () => {
  it.each([
    ['nothing stored', undefined],
    ['bad JSON', '{nope'],
    ['another version', JSON.stringify({ version: 2, themes: [{ id: 'a', fileName: 'b' }] })],
    ['an empty list', JSON.stringify({ version: 1, themes: [] })],
    ['no usable entry', JSON.stringify({ version: 1, themes: [{ id: '', fileName: 'x' }, 7] })],
  ])('%s gives the defaults', (_name, text) => {
    const storage = memory(text === undefined ? {} : { [SK]: text })
    const c = loadTftThemeConfig(KEY, profile, storage)
    expect(c.themes.map((t) => t.id)).toEqual(['theme-1', 'theme-2'])
    expect(c.themes[0]).toEqual({ id: 'theme-1', fileName: '640x480px01.mp4', name: '幻涌', custom: false, widgets: [{ id: 'w1' }] })
    expect(c).toMatchObject({ activeThemeId: 'theme-1', activeFileName: '640x480px01.mp4', brightness: 85, rotate: 0 })
  })

  it('repairs entries, gives a built-in theme its widgets back and writes the repair', () => {
    const storage = memory({
      [SK]: JSON.stringify({
        version: 1,
        themes: [
          { id: 'theme-1', fileName: ' 640x480px01.mp4 ', widgets: [] },
          { id: 'u', fileName: 'user-5.png', name: `  ${'n'.repeat(70)}`, crop: { scale: 1, offsetX: 0, offsetY: 0 }, custom: 'yes' },
          { id: 'p', fileName: 'user-6.qz', mediaExt: ' GIF ', crop: { scale: 2 } },
          { fileName: 'dropped.png' },
        ],
        activeFileName: 'user-5.png',
        brightness: 3.4,
        rotate: 45,
      }),
    })
    const c = loadTftThemeConfig(KEY, profile, storage)
    expect(c.themes[0]).toEqual({ id: 'theme-1', fileName: '640x480px01.mp4', name: '幻涌', custom: false, widgets: [{ id: 'w1' }] })
    expect(c.themes[1].name).toHaveLength(64)
    expect(c.themes[1].crop).toBeUndefined()
    expect(c.themes[1].custom).toBe(false)
    expect(c.themes[2]).toMatchObject({ mediaExt: 'gif', crop: { scale: 2, offsetX: 0, offsetY: 0 } })
    expect(c).toMatchObject({ activeThemeId: 'u', brightness: 5, rotate: 0 })
    expect(storage.writes).toBe(1)
    expect(storage.read(SK).themes[0].widgets).toEqual([{ id: 'w1' }])
    // the pack's medium is known from now on
    expect(themeMediaKind('user-6.qz')).toBe('gif')
    // loading a sound record writes nothing
    loadTftThemeConfig(KEY, profile, storage)
    expect(storage.writes).toBe(1)
  })

  it('upserts as the active theme and keeps a known medium', () => {
    const storage = memory()
    upsertTftTheme(KEY, profile, storage, { id: 'new', fileName: 'user-7.qz', mediaExt: 'MP4', custom: true, widgets: [] })
    let c = upsertTftTheme(KEY, profile, storage, { id: 'new', fileName: 'user-7.qz', name: 'Clip', custom: true, widgets: [] })
    expect(c.themes.map((t) => t.id)).toEqual(['theme-1', 'theme-2', 'new'])
    expect(c.themes[2]).toMatchObject({ name: 'Clip', mediaExt: 'mp4' })
    expect(c.activeThemeId).toBe('new')
    c = saveTftThemeConfig(KEY, profile, storage, { brightness: 40, rotate: 270 })
    expect(c).toMatchObject({ brightness: 40, rotate: 270, activeThemeId: 'new' })
  })

  it.each([
    ['a middle theme: the next one takes its place', 'theme-2', ['theme-1', 'c'], 'c'],
    ['the last theme: the new last one', 'c', ['theme-1', 'theme-2'], 'theme-2'],
    ['an unknown id: nothing', 'zz', ['theme-1', 'theme-2', 'c'], 'theme-1'],
  ])('removing %s', (_name, id, left, active) => {
    const storage = memory()
    upsertTftTheme(KEY, profile, storage, { id: 'c', fileName: 'user-9.png', custom: true })
    saveTftThemeConfig(KEY, profile, storage, { activeThemeId: 'theme-1', activeFileName: '640x480px01.mp4' })
    expect(removeTftTheme(KEY, profile, storage, id).map((t) => t.id)).toEqual(left)
    expect(loadTftThemeConfig(KEY, profile, storage).activeThemeId).toBe(active)
  })

  it('keeps the last theme', () => {
    const storage = memory()
    removeTftTheme(KEY, profile, storage, 'theme-1')
    expect(removeTftTheme(KEY, profile, storage, 'theme-2').map((t) => t.id)).toEqual(['theme-2'])
  })

  it('learns the medium of pack themes once, leaving failures alone', async () => {
    const storage = memory()
    upsertTftTheme(KEY, profile, storage, { id: 'a', fileName: 'user-1.qz', custom: true })
    upsertTftTheme(KEY, profile, storage, { id: 'b', fileName: 'user-2.qz', custom: true })
    const asked: string[] = []
    const changed = await migrateThemeMediaExt(KEY, profile, storage, async (f) => {
      asked.push(f)
      if (f === 'user-2.qz') throw 'unreadable'
      return ' MP4 '
    })
    expect(changed).toBe(true)
    expect(asked).toEqual(['user-1.qz', 'user-2.qz'])
    const c = loadTftThemeConfig(KEY, profile, storage)
    expect(c.themes.find((t) => t.id === 'a')?.mediaExt).toBe('mp4')
    expect(c.themes.find((t) => t.id === 'b')?.mediaExt).toBeUndefined()
    expect(themeMediaKind('user-1.qz')).toBe('mp4')
  })

  it('has no storage without a device key', () => {
    const storage = memory()
    saveTftThemeConfig(' ', profile, storage, { brightness: 50 })
    expect(storage.writes).toBe(0)
    expect(loadTftThemeConfig('', profile, storage).brightness).toBe(85)
  })
})
