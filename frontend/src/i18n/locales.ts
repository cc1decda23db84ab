// The 13 interface languages. The code is the identity everywhere: message
// tables, config.json's Language and the settings list.
export const LOCALES = [
  { code: 'zh-Hans', lang: 'zh-Hans', nameKey: 'LanguageList.zhHans' },
  { code: 'zh-Hant', lang: 'zh-Hant', nameKey: 'LanguageList.zhHant' },
  { code: 'en', lang: 'en', nameKey: 'LanguageList.en' },
  { code: 'de-De', lang: 'de', nameKey: 'LanguageList.deDe' },
  { code: 'tr-Tr', lang: 'tr', nameKey: 'LanguageList.trTr' },
  { code: 'fr-Fr', lang: 'fr', nameKey: 'LanguageList.frFr' },
  { code: 'es-Es', lang: 'es', nameKey: 'LanguageList.esEs' },
  { code: 'pt-Pt', lang: 'pt', nameKey: 'LanguageList.ptPt' },
  { code: 'ko-Kr', lang: 'ko', nameKey: 'LanguageList.koKr' },
  { code: 'ja-Jp', lang: 'ja', nameKey: 'LanguageList.jaJp' },
  { code: 'ru-Ru', lang: 'ru', nameKey: 'LanguageList.ruRu' },
  { code: 'ar-Sa', lang: 'ar', nameKey: 'LanguageList.arSa' },
  { code: 'vi-Vn', lang: 'vi', nameKey: 'LanguageList.viVn' },
] as const

export type LocaleCode = (typeof LOCALES)[number]['code']

export const DEFAULT_LOCALE: LocaleCode = 'zh-Hans'
export const FALLBACK_LOCALE: LocaleCode = 'en'

const BY_CODE = new Map<string, (typeof LOCALES)[number]>(LOCALES.map((l) => [l.code, l]))

/** Exact, case-sensitive: "de" or "zh_CN" are not codes. */
export function isKnownLocale(code: unknown): code is LocaleCode {
  return typeof code === 'string' && BY_CODE.has(code)
}

export function documentLanguage(code: string): string {
  return BY_CODE.get(code)?.lang ?? code
}

export function textDirection(code: string): 'rtl' | 'ltr' {
  return code === 'ar-Sa' ? 'rtl' : 'ltr'
}

/** Sets lang and dir on the document's root element. */
export function applyDocumentLocale(
  code: string,
  root: Pick<HTMLElement, 'setAttribute'> | undefined = typeof document === 'undefined'
    ? undefined
    : document.documentElement,
): void {
  if (!root) return
  root.setAttribute('lang', documentLanguage(code))
  root.setAttribute('dir', textDirection(code))
}

// Chinese and Japanese set a number right after a word; the others leave a space.
const NUMBER_WITHOUT_SPACE = new Set<string>(['zh-Hans', 'zh-Hant', 'ja-Jp'])

/** A name followed by its number ("Preset 2", "预设2"), as the language writes it. */
export function numberedLabel(code: string, name: string, n: number): string {
  return NUMBER_WITHOUT_SPACE.has(code) ? `${name}${n}` : `${name} ${n}`
}
