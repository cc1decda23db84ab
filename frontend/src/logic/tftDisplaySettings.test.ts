import { describe, expect, it } from 'vitest'
import { loadTftDisplaySettings, saveTftDisplaySettings } from './tftDisplaySettings'
import type { ThemeStorage } from './themeConfig'

const KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'
const STORAGE_KEY = `hmi-tft-device-theme-${KEY}`

function memory(initial: Record<string, string> = {}): ThemeStorage & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial))
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) }
}

describe('stored brightness and rotation', () => {
  it('a screen without a record reads 85 and its default rotation', () => {
    expect(loadTftDisplaySettings(KEY, 0x3064, memory())).toEqual({ brightness: 85, rotate: 0 })
  })

  it('saving makes a usable record with the default themes and reads back', () => {
    const s = memory()
    saveTftDisplaySettings(` ${KEY} `, 0x3070, { brightness: 40 }, s)
    saveTftDisplaySettings(KEY, 0x3070, { rotate: 270 }, s)
    expect(loadTftDisplaySettings(KEY, 0x3070, s)).toEqual({ brightness: 40, rotate: 270 })
    const record = JSON.parse(s.items.get(STORAGE_KEY)!)
    expect(record).toMatchObject({ version: 1, activeThemeId: 'theme-1', activeFileName: '480x800px01.mp4' })
    expect(record.themes.map((t: { fileName: string }) => t.fileName)).toEqual(['480x800px01.mp4', '480x800px02.mp4'])
  })

  it("the first screen's default themes come with their names and widgets", () => {
    const s = memory()
    saveTftDisplaySettings(KEY, 0x3064, { brightness: 60 }, s)
    const [first] = JSON.parse(s.items.get(STORAGE_KEY)!).themes
    expect(first).toMatchObject({ id: 'theme-1', fileName: '640x480px01.mp4', name: '幻涌', custom: false })
    expect(first.widgets.map((w: { dataSource: string }) => w.dataSource)).toEqual(['cpu_temp', 'gpu_temp', 'time'])
  })

  it('keeps the stored themes and their choice', () => {
    const themes = [
      { id: 'x', fileName: 'user-1.png', custom: true, widgets: [] },
      { id: 'y', fileName: 'user-2.png', custom: true, widgets: [] },
    ]
    const stored = { version: 1, themes, activeFileName: 'user-2.png', activeThemeId: 'y', brightness: 20, rotate: 90 }
    const s = memory({ [STORAGE_KEY]: JSON.stringify(stored) })
    saveTftDisplaySettings(KEY, 0x3064, { brightness: 55 }, s)
    expect(JSON.parse(s.items.get(STORAGE_KEY)!)).toEqual({ ...stored, brightness: 55 })
  })

  it.each([
    ['bad JSON', '{'],
    ['another version', JSON.stringify({ version: 2, themes: [{}], brightness: 20 })],
    ['no themes', JSON.stringify({ version: 1, themes: [], brightness: 20 })],
  ])('a damaged record (%s) reads as the defaults and is replaced when saved', (_name, text) => {
    const s = memory({ [STORAGE_KEY]: text })
    expect(loadTftDisplaySettings(KEY, 0x3064, s)).toEqual({ brightness: 85, rotate: 0 })
    saveTftDisplaySettings(KEY, 0x3064, { rotate: 180 }, s)
    expect(JSON.parse(s.items.get(STORAGE_KEY)!).themes).toHaveLength(5)
  })

  it.each([
    [{ brightness: 3, rotate: 45 }, { brightness: 5, rotate: 0 }],
    [{ brightness: 'x', rotate: '90' }, { brightness: 85, rotate: 0 }],
    [{ brightness: 99.6, rotate: 180 }, { brightness: 100, rotate: 180 }],
  ])('stored %j reads as %j', (values, read) => {
    const s = memory({ [STORAGE_KEY]: JSON.stringify({ version: 1, themes: [{ id: 'a', fileName: 'a' }], ...values }) })
    expect(loadTftDisplaySettings(KEY, 0x3064, s)).toEqual(read)
  })

  it('an empty key has no storage', () => {
    const s = memory()
    saveTftDisplaySettings('  ', 0x3064, { brightness: 10 }, s)
    expect(s.items.size).toBe(0)
  })
})
