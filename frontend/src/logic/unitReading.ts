// A number with its unit as a page shows it. The number itself is always
// written left to right; the unit's script decides how the two stand. A unit
// written right to left ("ميغاهرتز") makes the reading a right-to-left phrase:
// the number stands at the unit's right and is read first, as the language
// writes "4850 ميغاهرتز". Any other reading ("4850 MHz", "13%",
// "x64 (64-bit)") is one left-to-right piece, which a right-to-left page
// never turns round ("C° 61" or "MHz 4850").
// Percentages keep their one form from percentText.

export type TextDirection = 'ltr' | 'rtl'

// Letters only: Arabic-Indic digits and signs ("٣", "٪") are weak and decide nothing.
const RIGHT_TO_LEFT_LETTER =
  /(?=[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}])\p{L}/u

export function hasRightToLeftLetter(text: string): boolean {
  return RIGHT_TO_LEFT_LETTER.test(text)
}

export interface UnitReading {
  /** The direction of the isolate the whole reading is shown in. */
  dir: TextDirection
  /** Shown in a left-to-right isolate of its own, so a sign stays before its digits. */
  number: string
  /** The unit with the space that parts it from the number; '' without a unit. */
  unit: string
}

export function unitReading(value: number | string, unit = ''): UnitReading {
  const u = unit.trim()
  return {
    dir: hasRightToLeftLetter(u) ? 'rtl' : 'ltr',
    number: String(value),
    unit: u === '' ? '' : ` ${u}`,
  }
}
