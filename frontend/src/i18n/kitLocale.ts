// The component kit's own texts (date pickers, empty lists) per locale.
import {
  arDZ,
  dateArDZ,
  dateDeDE,
  dateEnUS,
  dateEsES,
  dateFrFR,
  dateJaJP,
  dateKoKR,
  datePtPT,
  dateRuRU,
  dateTrTR,
  dateViVN,
  dateZhCN,
  dateZhTW,
  deDE,
  enUS,
  esES,
  frFR,
  jaJP,
  koKR,
  ptPT,
  ruRU,
  trTR,
  viVN,
  zhCN,
  zhTW,
  type NDateLocale,
  type NLocale,
} from 'naive-ui'
import type { LocaleCode } from './locales'

const KIT: Record<LocaleCode, { locale: NLocale; date: NDateLocale }> = {
  'zh-Hans': { locale: zhCN, date: dateZhCN },
  'zh-Hant': { locale: zhTW, date: dateZhTW },
  en: { locale: enUS, date: dateEnUS },
  'de-De': { locale: deDE, date: dateDeDE },
  'tr-Tr': { locale: trTR, date: dateTrTR },
  'fr-Fr': { locale: frFR, date: dateFrFR },
  'es-Es': { locale: esES, date: dateEsES },
  'pt-Pt': { locale: ptPT, date: datePtPT },
  'ko-Kr': { locale: koKR, date: dateKoKR },
  'ja-Jp': { locale: jaJP, date: dateJaJP },
  'ru-Ru': { locale: ruRU, date: dateRuRU },
  'ar-Sa': { locale: arDZ, date: dateArDZ },
  'vi-Vn': { locale: viVN, date: dateViVN },
}

export function kitLocale(code: LocaleCode) {
  return KIT[code]
}
