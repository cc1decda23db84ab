// Languages load on first use: the table cache, the switch that waits for
// them, where each language's tables come from, and the translation layer
// that puts them together (with English, the fallback, loaded beside).
import { describe, expect, it, vi } from 'vitest'
import { createLocaleSwitch, createTableCache } from './loader'
import { MESSAGE_SOURCES } from './tables'
import { KIT_SOURCES } from './kitLocale'
import { MESSAGES } from './messages'
import { LOCALES } from './locales'
import { currentKitLocale, getLocale, loadLocale, setLocale, t } from '.'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

describe('table cache', () => {
  it('serves what it starts with, fetches the rest once, and may retry a failed fetch', async () => {
    let fails = 1
    const source = vi.fn(async () => {
      if (fails-- > 0) throw new Error('offline')
      return 'B'
    })
    const loaded: string[] = []
    const cache = createTableCache<string>({ a: vi.fn(), b: source }, { a: 'A' }, (code) => loaded.push(code))
    expect(await cache.load('a')).toBe('A')
    await expect(cache.load('b')).rejects.toThrow('offline')
    expect(cache.get('b')).toBeUndefined()
    const [one, two] = await Promise.all([cache.load('b'), cache.load('b')])
    expect([one, two, cache.get('b')]).toEqual(['B', 'B', 'B'])
    expect(source).toHaveBeenCalledTimes(2)
    expect(loaded).toEqual(['b'])
    await expect(cache.load('c')).rejects.toThrow('no table for c')
  })
})

describe('locale switch', () => {
  it.each([
    // [whether the second is asked before the first is in, order the loads finish in, applied, answers]
    ['one after the other', false, ['de', 'fr'], ['de', 'fr'], [true, true]],
    ['overlapping, finishing in order', true, ['de', 'fr'], ['fr'], [false, true]],
    ['overlapping, the second finishing first', true, ['fr', 'de'], ['fr'], [false, true]],
  ] as const)('%s', async (_name, overlap, finishOrder, applied, answers) => {
    const pending = new Map<string, ReturnType<typeof deferred<void>>>()
    const seen: string[] = []
    const sw = createLocaleSwitch(
      (code) => {
        const d = deferred<void>()
        pending.set(code, d)
        return d.promise
      },
      (code) => seen.push(code),
    )
    const requests = new Map<string, Promise<boolean>>()
    requests.set('de', sw.request('de'))
    if (!overlap) {
      pending.get('de')!.resolve()
      await requests.get('de')
    }
    requests.set('fr', sw.request('fr'))
    for (const code of finishOrder) {
      pending.get(code)!.resolve()
      await requests.get(code)
    }
    expect(seen).toEqual(applied)
    expect([await requests.get('de'), await requests.get('fr')]).toEqual(answers)
  })

  it('a load that fails applies nothing and says why', async () => {
    const errors: string[] = []
    const apply = vi.fn()
    const sw = createLocaleSwitch(
      () => Promise.reject(new Error('gone')),
      apply,
      (code, e) => errors.push(`${code}: ${(e as Error).message}`),
    )
    expect(await sw.request('de')).toBe(false)
    expect(apply).not.toHaveBeenCalled()
    expect(errors).toEqual(['de: gone'])
  })
})

describe('sources', () => {
  it.each(LOCALES.map((l) => l.code))('%s loads its own messages', async (code) => {
    expect(await MESSAGE_SOURCES[code]()).toBe(MESSAGES[code])
  })

  it.each([
    ['zh-Hans', 'zh-CN'],
    ['zh-Hant', 'zh-TW'],
    ['en', 'en-US'],
    ['de-De', 'de-DE'],
    ['tr-Tr', 'tr-TR'],
    ['fr-Fr', 'fr-FR'],
    ['es-Es', 'es-ES'],
    ['pt-Pt', 'pt-PT'],
    ['ko-Kr', 'ko-KR'],
    ['ja-Jp', 'ja-JP'],
    ['ru-Ru', 'ru-RU'],
    ['ar-Sa', 'ar-DZ'],
    ['vi-Vn', 'vi-VN'],
  ] as const)('%s takes the kit texts %s', async (code, kit) => {
    const { locale, date, rtl } = await KIT_SOURCES[code]()
    expect([locale.name, date.name]).toEqual([kit, kit])
    // Right-to-left styles come with Arabic alone.
    expect(Boolean(rtl?.length)).toBe(code === 'ar-Sa')
  })
})

describe('translation layer', () => {
  it('starts in zh-Hans with its table in place', () => {
    expect(getLocale()).toBe('zh-Hans')
    expect(t('tray.openMain')).toBe('打开主窗口')
    expect(currentKitLocale.value.locale.name).toBe('zh-CN')
  })

  it('switches once the language and English, its fallback, are in', async () => {
    const english = vi.spyOn(MESSAGE_SOURCES, 'en')
    expect(await loadLocale('de-De')).toBe(true)
    expect(english).toHaveBeenCalledOnce()
    english.mockRestore()
    expect(getLocale()).toBe('de-De')
    expect(t('device.widgetAddTitle')).toBe('Widget hinzufügen')
    expect(t('sidebar.setting')).toBe(MESSAGES['de-De'].sidebar.setting)
    expect(currentKitLocale.value.locale.name).toBe('de-DE')
  })

  it('refuses codes outside the table and keeps the language', async () => {
    expect(await loadLocale('de')).toBe(false)
    expect(setLocale('EN')).toBe(false)
    expect(getLocale()).toBe('de-De')
  })

  it('the last of quick choices wins', async () => {
    expect(setLocale('fr-Fr')).toBe(true)
    expect(setLocale('ja-Jp')).toBe(true)
    await loadLocale('ja-Jp')
    expect(getLocale()).toBe('ja-Jp')
    expect(t('tray.quit')).toBe(MESSAGES['ja-Jp'].tray.quit)
  })
})
