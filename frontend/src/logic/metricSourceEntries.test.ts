// The automatic entry of a metric's source list and what it stores.
import { describe, expect, it } from 'vitest'
import { AUTO_SOURCE, entryValue, sourceEntries, sourceLiveLabels, storedSource } from './metricSourceEntries'

const OPTIONS = [
  { value: 'HWI_S2_T1_R0', label: 'CPU Package' },
  { value: 'HWI_S2_T1_R1', label: 'Core Max' },
]
const LIVE = { HWI_S2_T1_R0: '61°C · CPU Package', HWI_S2_T1_R1: '70°C · Core Max' }

describe('the automatic entry', () => {
  it.each([
    ['an empty source shows automatic', '', AUTO_SOURCE],
    ['blanks alone are empty too', '  ', AUTO_SOURCE],
    ['a never stored one likewise', undefined, AUTO_SOURCE],
    ['a chosen sensor shows itself', 'HWI_S2_T1_R1', 'HWI_S2_T1_R1'],
  ])('%s', (_what, stored, value) => {
    expect(entryValue(stored)).toBe(value)
  })

  it('choosing automatic clears the choice; choosing a sensor stores it', () => {
    expect(storedSource(AUTO_SOURCE)).toBe('')
    expect(storedSource('HWI_S2_T1_R1')).toBe('HWI_S2_T1_R1')
  })

  it('comes first, before the sensors; only the sensors are names of their own', () => {
    expect(sourceEntries(OPTIONS, 'Automatic')).toEqual([
      { value: AUTO_SOURCE, label: 'Automatic' },
      ...OPTIONS.map((o) => ({ ...o, own: true })),
    ])
    expect(sourceEntries([], 'Automatic')).toEqual([{ value: AUTO_SOURCE, label: 'Automatic' }])
  })

  it.each([
    ['shows the reading of the sensor it reads now', 'HWI_S2_T1_R0', '61°C · Automatic'],
    ['follows the sensor in effect', 'HWI_S2_T1_R1', '70°C · Automatic'],
    ['has no live text when it reads nothing', '', undefined],
  ])('%s', (_what, inEffect, text) => {
    const live = sourceLiveLabels(LIVE, OPTIONS, inEffect, 'Automatic')
    expect(live[AUTO_SOURCE]).toBe(text)
    expect(live.HWI_S2_T1_R0).toBe(LIVE.HWI_S2_T1_R0)
  })
})
