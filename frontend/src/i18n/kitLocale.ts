// The component kit's own texts (date pickers, empty lists) per locale, and
// for a right-to-left language its right-to-left styles. The start
// language's ship with the first script; the others load with their
// language.
import { dateZhCN, zhCN, type NDateLocale, type NLocale } from 'naive-ui'
import type { LocaleCode } from './locales'
import type { Source } from './loader'

export interface KitLocale {
  locale: NLocale
  date: NDateLocale
  rtl?: NonNullable<ReturnType<typeof import('./kitRtl').kitRtl>>
}

type Module<T> = { default: T }

function kit(common: Promise<Module<NLocale>>, date: Promise<Module<NDateLocale>>): Promise<KitLocale> {
  return Promise.all([common, date]).then(([c, d]) => ({ locale: c.default, date: d.default }))
}

export const START_KIT: KitLocale = { locale: zhCN, date: dateZhCN }

export const KIT_SOURCES: Record<LocaleCode, Source<KitLocale>> = {
  'zh-Hans': () => Promise.resolve(START_KIT),
  'zh-Hant': () =>
    kit(import('naive-ui/es/locales/common/zhTW'), import('naive-ui/es/locales/date/zhTW')),
  en: () => kit(import('naive-ui/es/locales/common/enUS'), import('naive-ui/es/locales/date/enUS')),
  'de-De': () => kit(import('naive-ui/es/locales/common/deDE'), import('naive-ui/es/locales/date/deDE')),
  'tr-Tr': () => kit(import('naive-ui/es/locales/common/trTR'), import('naive-ui/es/locales/date/trTR')),
  'fr-Fr': () => kit(import('naive-ui/es/locales/common/frFR'), import('naive-ui/es/locales/date/frFR')),
  'es-Es': () => kit(import('naive-ui/es/locales/common/esES'), import('naive-ui/es/locales/date/esES')),
  'pt-Pt': () => kit(import('naive-ui/es/locales/common/ptPT'), import('naive-ui/es/locales/date/ptPT')),
  'ko-Kr': () => kit(import('naive-ui/es/locales/common/koKR'), import('naive-ui/es/locales/date/koKR')),
  'ja-Jp': () => kit(import('naive-ui/es/locales/common/jaJP'), import('naive-ui/es/locales/date/jaJP')),
  'ru-Ru': () => kit(import('naive-ui/es/locales/common/ruRU'), import('naive-ui/es/locales/date/ruRU')),
  'ar-Sa': () =>
    Promise.all([
      kit(import('naive-ui/es/locales/common/arDZ'), import('naive-ui/es/locales/date/arDZ')),
      import('./kitRtl'),
    ]).then(([k, r]) => ({ ...k, rtl: r.kitRtl('ar-Sa') })),
  'vi-Vn': () => kit(import('naive-ui/es/locales/common/viVN'), import('naive-ui/es/locales/date/viVN')),
}
