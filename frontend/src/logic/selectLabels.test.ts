// Drop-down entries: the reading kept apart, the distinguishing end of a name.
import { describe, expect, it } from 'vitest'
import { distinctStarts, entryParts } from './selectLabels'

const CPU = 'CPU [#0]: AMD Ryzen 9 7950X: Enhanced'

describe('where a name starts to differ from the others', () => {
  it.each([
    ['a shared device name', [`${CPU} Total CPU Usage`, `${CPU} Core 0 T0 Usage`], [`${CPU} `.length, `${CPU} `.length]],
    ['shared words, then more shared letters', ['Core 10 Clock', 'Core 11 Clock'], [5, 5]],
    ['nothing shared', ['Package', 'Core Max'], [0, 0]],
    ['one name the start of another keeps itself whole', ['CPU Fan', 'CPU Fan 2'], [0, 4]],
    ['a single entry', ['Anything at all'], [0]],
  ])('%s', (_what, labels, starts) => {
    const got = distinctStarts(labels)
    expect(labels.map((l) => got.get(l))).toEqual(starts)
  })
})

describe('the parts of an entry', () => {
  it.each([
    ['a live text: the reading apart', 'CPU Package', '61°C · CPU Package', 0, { reading: '61°C', head: '', tail: 'CPU Package' }],
    ['a long name split where it differs', `${CPU} CPU Package`, `61°C · ${CPU} CPU Package`, CPU.length + 1, { reading: '61°C', head: `${CPU} `, tail: 'CPU Package' }],
    ['a reading that is itself text', 'Drive Failure', 'No · Drive Failure', 0, { reading: 'No', head: '', tail: 'Drive Failure' }],
    ['no live text', 'English', undefined, 0, { reading: '', head: '', tail: 'English' }],
    ['a live text of another form stays whole', 'Fan', '1200 RPM', 0, { reading: '', head: '', tail: '1200 RPM' }],
  ])('%s', (_what, label, live, start, want) => {
    expect(entryParts(label, live, start)).toEqual({ ...want, full: live ?? label })
  })
})
