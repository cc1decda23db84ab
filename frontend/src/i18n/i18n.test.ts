import { describe, expect, it } from 'vitest'
import { MESSAGES } from './messages'
import en from './messages/en'
import { LOCALES, applyDocumentLocale, isKnownLocale, numberedLabel } from './locales'
import { lookup, placeholdersOf } from './translate'

const GROUP_SIZES: Record<string, number> = {
  common: 21,
  sidebar: 6,
  sector: 12,
  device: 105,
  header: 2,
  tray: 8,
  hardwareMonitor: 64,
  equipment: 5,
  menu: 5,
  config: 75,
  setting: 75,
  hardwareMetricLabels: 24,
  hwinfo: 2,
  LanguageList: 13,
  modeList: 31,
}

const WIDGET_EDITOR = [
  'widgetDataSource',
  'widgetStyleLabel',
  'widgetFontSize',
  'widgetColor',
  'widgetAppearance',
  'widgetActiveColor',
  'widgetInactiveColor',
  'widgetAddTitle',
  'widgetEditTitle',
  'widgetDelete',
  'widgetDragReorder',
  'widgetEdit',
  'widgetSource_cpu_temp',
  'widgetSource_cpu_usage',
  'widgetSource_cpu_power',
  'widgetSource_cpu_frequency',
  'widgetSource_cpu_fan',
  'widgetSource_gpu_temp',
  'widgetSource_gpu_usage',
  'widgetSource_gpu_power',
  'widgetSource_gpu_frequency',
  'widgetSource_gpu_fan',
  'widgetSource_time',
  'widgetLayerUp',
  'widgetLayerDown',
].map((k) => `device.${k}`)

// Words that a language shares with English (French "Style").
const SAME_AS_ENGLISH: Record<string, string[]> = {
  'fr-Fr': ['device.widgetStyleLabel'],
}

function keysOf(table: Record<string, Record<string, string>>): string[] {
  return Object.entries(table).flatMap(([g, keys]) => Object.keys(keys).map((k) => `${g}.${k}`))
}

const ALL_KEYS = keysOf(en)

describe('message tables', () => {
  it('English holds the 15 groups with their key counts, 448 keys in all', () => {
    const sizes = Object.fromEntries(Object.entries(en).map(([g, keys]) => [g, Object.keys(keys).length]))
    expect(sizes).toEqual(GROUP_SIZES)
    expect(ALL_KEYS).toHaveLength(448)
  })

  it.each(LOCALES.map((l) => l.code))('%s holds every key of English, and nothing else', (code) => {
    expect(keysOf(MESSAGES[code]).sort()).toEqual([...ALL_KEYS].sort())
  })

  it.each(LOCALES.map((l) => l.code).filter((c) => c !== 'en'))("%s translates the widget editor's texts", (code) => {
    const english = WIDGET_EDITOR.filter(
      (key) =>
        lookup(MESSAGES, code, code, key) === lookup(MESSAGES, 'en', 'en', key) &&
        !(SAME_AS_ENGLISH[code] ?? []).includes(key),
    )
    expect(english).toEqual([])
  })

  it.each(LOCALES.map((l) => l.code))('%s: no empty text, and the same placeholders as English', (code) => {
    for (const key of keysOf(MESSAGES[code])) {
      const text = lookup(MESSAGES, code, code, key)
      expect(text.trim(), key).not.toBe('')
      expect(placeholdersOf(text), `${code} ${key}`).toEqual(placeholdersOf(lookup(MESSAGES, 'en', 'en', key)))
    }
  })

  it('20 keys carry named placeholders', () => {
    expect(ALL_KEYS.filter((k) => placeholdersOf(lookup(MESSAGES, 'en', 'en', k)).length > 0)).toHaveLength(20)
  })
})

describe('lookup', () => {
  const t = (locale: string, key: string, params?: Record<string, string | number>) =>
    lookup(MESSAGES, locale, 'en', key, params)

  it.each([
    ['de-De', 'device.widgetAddTitle', undefined, 'Widget hinzufügen'],
    ['de-De', 'device.widgetSource_cpu_temp', undefined, 'CPU-Temperatur'],
    ['ar-Sa', 'device.widgetEdit', undefined, 'تعديل'],
    ['zh-Hant', 'device.widgetAppearance', undefined, '外觀'],
    ['zh-Hans', 'tray.openMain', undefined, '打开主窗口'],
    ['en', 'device.themesWarmupLoading', { fileName: 'a.mp4', done: 2, total: 5 }, 'Loading a.mp4 (2/5)…'],
    ['zh-Hans', 'device.themeBundledLabel', { index: 3 }, '主题 3'],
    ['en', 'device.themesImportFailed', {}, 'Import failed: {reason}'],
    ['fr-Fr', 'nosuch.key', undefined, 'nosuch.key'],
    ['fr-Fr', 'nodot', undefined, 'nodot'],
    ['xx-Yy', 'sidebar.setting', undefined, 'Settings'],
  ])('%s %s', (locale, key, params, expected) => {
    expect(t(locale, key, params)).toBe(expected)
  })

  it('a key missing from a table is taken from English, then is the key itself', () => {
    const tables = { 'de-De': { device: { a: 'A-de' } }, en: { device: { a: 'A-en', b: 'B-en' } } }
    expect(['device.a', 'device.b', 'device.c'].map((k) => lookup(tables, 'de-De', 'en', k))).toEqual([
      'A-de',
      'B-en',
      'device.c',
    ])
  })
})

describe('locales', () => {
  it.each([
    ['zh-Hans', true],
    ['ar-Sa', true],
    ['vi-Vn', true],
    ['zh_CN', false],
    ['EN', false],
    ['de', false],
    ['de-de', false],
    ['', false],
    [null, false],
    [5, false],
  ])('isKnownLocale(%s) is %s', (code, known) => {
    expect(isKnownLocale(code)).toBe(known)
  })

  it.each([
    ['ar-Sa', 'ar', 'rtl'],
    ['de-De', 'de', 'ltr'],
    ['zh-Hant', 'zh-Hant', 'ltr'],
    ['xx', 'xx', 'ltr'],
  ])('document language of %s', (code, lang, dir) => {
    const attrs: Record<string, string> = {}
    applyDocumentLocale(code, { setAttribute: (k: string, v: string) => void (attrs[k] = v) })
    expect(attrs).toEqual({ lang, dir })
  })

  it.each([
    ['en', 'Presets', 'Presets 1'],
    ['ar-Sa', 'إعداد مسبق', 'إعداد مسبق 1'],
    ['de-De', 'Voreinstellung', 'Voreinstellung 1'],
    ['zh-Hans', '预设', '预设1'],
    ['ja-Jp', 'プリセット', 'プリセット1'],
  ])('a numbered name in %s', (code, name, want) => {
    expect(numberedLabel(code, name, 1)).toBe(want)
  })

  it('every language has its name in every table', () => {
    for (const { nameKey } of LOCALES) expect(ALL_KEYS).toContain(nameKey)
  })
})
