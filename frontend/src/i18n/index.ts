// The translation layer: one reactive current locale, `t` for scripts and
// `$t` for templates. Texts re-render by themselves when the locale changes.
// Only the start language's table is in the first script; a switch loads the
// new language's table (and English, which fills its gaps) before it applies.
import { ref, shallowReactive, shallowRef, type App } from 'vue'
import { DEFAULT_LOCALE, FALLBACK_LOCALE, isKnownLocale, type LocaleCode } from './locales'
import { lookup, type MessageParams, type MessageTable } from './translate'
import { createLocaleSwitch, createTableCache } from './loader'
import { MESSAGE_SOURCES } from './tables'
import { KIT_SOURCES, START_KIT, type KitLocale } from './kitLocale'
import startMessages from './messages/zh-Hans'

const current = ref<LocaleCode>(DEFAULT_LOCALE)
const kit = shallowRef<KitLocale>(START_KIT)
// Reactive, so a text that fell back to its key shows English once it is in.
const tables = shallowReactive<Record<string, MessageTable>>({ [DEFAULT_LOCALE]: startMessages })

const messages = createTableCache<MessageTable>(MESSAGE_SOURCES, { [DEFAULT_LOCALE]: startMessages }, (code, table) => {
  tables[code] = table
})
const kits = createTableCache(KIT_SOURCES, { [DEFAULT_LOCALE]: START_KIT })

const switcher = createLocaleSwitch(
  (code) => Promise.all([messages.load(code), messages.load(FALLBACK_LOCALE), kits.load(code)]),
  (code) => {
    kit.value = kits.get(code) ?? kit.value
    current.value = code as LocaleCode
  },
  (code, e) => console.warn(`[i18n] ${code} could not be loaded:`, e),
)

export function t(key: string, params?: MessageParams): string {
  return lookup(tables, current.value, FALLBACK_LOCALE, key, params)
}

export function getLocale(): LocaleCode {
  return current.value
}

/**
 * Switches to a known code once its table is in (at once when it already
 * is); answers false for anything else.
 */
export function setLocale(code: unknown): boolean {
  if (!isKnownLocale(code)) return false
  void switcher.request(code)
  return true
}

/** As setLocale, resolving once the switch is applied (false when it was not). */
export function loadLocale(code: unknown): Promise<boolean> {
  if (!isKnownLocale(code)) return Promise.resolve(false)
  return switcher.request(code)
}

/** Every text of the language in use, and of English where it is in (it fills the gaps). */
export function loadedTexts(): string[] {
  const out: string[] = []
  for (const code of new Set<string>([current.value, FALLBACK_LOCALE]))
    for (const group of Object.values(tables[code] ?? {})) out.push(...Object.values(group))
  return out
}

export const currentLocale = current
/** The component kit's texts for the current locale. */
export const currentKitLocale = kit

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
