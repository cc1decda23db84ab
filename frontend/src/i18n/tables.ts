// Where each language's messages come from: a chunk of its own, fetched the
// first time the language is wanted.
import type { LocaleCode } from './locales'
import type { Source } from './loader'
import type { MessageTable } from './translate'

const table = (m: { default: unknown }) => m.default as MessageTable

export const MESSAGE_SOURCES: Record<LocaleCode, Source<MessageTable>> = {
  'zh-Hans': () => import('./messages/zh-Hans').then(table),
  'zh-Hant': () => import('./messages/zh-Hant').then(table),
  en: () => import('./messages/en').then(table),
  'de-De': () => import('./messages/de-De').then(table),
  'tr-Tr': () => import('./messages/tr-Tr').then(table),
  'fr-Fr': () => import('./messages/fr-Fr').then(table),
  'es-Es': () => import('./messages/es-Es').then(table),
  'pt-Pt': () => import('./messages/pt-Pt').then(table),
  'ko-Kr': () => import('./messages/ko-Kr').then(table),
  'ja-Jp': () => import('./messages/ja-Jp').then(table),
  'ru-Ru': () => import('./messages/ru-Ru').then(table),
  'ar-Sa': () => import('./messages/ar-Sa').then(table),
  'vi-Vn': () => import('./messages/vi-Vn').then(table),
}
