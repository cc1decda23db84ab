// One table per locale, each with every key of English (the type of each
// table sees to it); the lookup still falls back to English, then the key.
import type { LocaleCode } from '../locales'
import type { MessageTable } from '../translate'
import en from './en'
import zhHans from './zh-Hans'
import zhHant from './zh-Hant'
import deDe from './de-De'
import trTr from './tr-Tr'
import frFr from './fr-Fr'
import esEs from './es-Es'
import ptPt from './pt-Pt'
import koKr from './ko-Kr'
import jaJp from './ja-Jp'
import ruRu from './ru-Ru'
import arSa from './ar-Sa'
import viVn from './vi-Vn'

export const MESSAGES: Record<LocaleCode, MessageTable> = {
  'zh-Hans': zhHans,
  'zh-Hant': zhHant,
  en,
  'de-De': deDe,
  'tr-Tr': trTr,
  'fr-Fr': frFr,
  'es-Es': esEs,
  'pt-Pt': ptPt,
  'ko-Kr': koKr,
  'ja-Jp': jaJp,
  'ru-Ru': ruRu,
  'ar-Sa': arSa,
  'vi-Vn': viVn,
}
