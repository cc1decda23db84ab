// How a number and its unit stand: a right-to-left unit makes a right-to-left reading.
import { describe, expect, it } from 'vitest'
import { unitReading } from './unitReading'

describe('a number with its unit', () => {
  it.each([
    ['an Arabic unit', 4850, 'ميغاهرتز', { dir: 'rtl', number: '4850', unit: ' ميغاهرتز' }],
    ['an Arabic unit with a slash', 1510, 'د/د', { dir: 'rtl', number: '1510', unit: ' د/د' }],
    ['a negative number keeps its sign in its own piece', -5, 'واط', { dir: 'rtl', number: '-5', unit: ' واط' }],
    ['a Latin unit', 2445, 'MHz', { dir: 'ltr', number: '2445', unit: ' MHz' }],
    ['a Cyrillic unit', 4850, 'МГц', { dir: 'ltr', number: '4850', unit: ' МГц' }],
    ['a sign of the Arabic block that is no letter', 13, '٪', { dir: 'ltr', number: '13', unit: ' ٪' }],
    ['a Latin value without a unit', 'x64 (64-bit)', '', { dir: 'ltr', number: 'x64 (64-bit)', unit: '' }],
    ['a unit that is only blanks', 0, '  ', { dir: 'ltr', number: '0', unit: '' }],
    ['a unit with blanks round it', 49, ' واط ', { dir: 'rtl', number: '49', unit: ' واط' }],
  ])('%s', (_what, value, unit, want) => {
    expect(unitReading(value, unit)).toEqual(want)
  })
})
