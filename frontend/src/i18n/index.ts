// The translation layer: one reactive current locale, `t` for scripts and
// `$t` for templates. Texts re-render by themselves when the locale changes.
import { ref, type App } from 'vue'
import { DEFAULT_LOCALE, FALLBACK_LOCALE, isKnownLocale, type LocaleCode } from './locales'
import { lookup, type MessageParams } from './translate'
import { MESSAGES } from './messages'

const current = ref<LocaleCode>(DEFAULT_LOCALE)

export function t(key: string, params?: MessageParams): string {
  return lookup(MESSAGES, current.value, FALLBACK_LOCALE, key, params)
}

export function getLocale(): LocaleCode {
  return current.value
}

/** Makes a known code the current locale; answers false for anything else. */
export function setLocale(code: unknown): boolean {
  if (!isKnownLocale(code)) return false
  current.value = code
  return true
}

export const currentLocale = current

export function useI18n() {
  return { t, locale: current, setLocale }
}

export const i18n = {
  install(app: App) {
    app.config.globalProperties.$t = t
  },
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: typeof t
  }
}
