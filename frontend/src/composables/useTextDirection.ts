// Whether the interface reads right to left now (follows the language).
import { computed, type ComputedRef } from 'vue'
import { currentLocale } from '../i18n'
import { textDirection } from '../i18n/locales'

const rtl = computed(() => textDirection(currentLocale.value) === 'rtl')

/** True in a right-to-left language: sliders then fill from the right. */
export function useRightToLeft(): ComputedRef<boolean> {
  return rtl
}
