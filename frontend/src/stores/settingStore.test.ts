import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { persistedPinia, type MemoryStorage } from './persistedPinia.testing'
import { useSettingStore } from './settingStore'
import { defaultSettingState } from './settingState'

let storage: MemoryStorage

function freshStore(stored?: string) {
  storage = persistedPinia('SettingStore', stored)
  return useSettingStore()
}

const saved = () => JSON.parse(storage.getItem('SettingStore') ?? 'null')
const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => vi.unstubAllGlobals())
afterEach(() => vi.unstubAllGlobals())

describe('SettingStore', () => {
  it('starts dark at 50 % with nothing stored, and with text that is not JSON', () => {
    for (const stored of [undefined, 'not json', '[1,2]', 'null']) {
      const s = freshStore(stored)
      expect(s.themeMode, String(stored)).toBe('dark')
      expect(s.isDarkTheme).toBe(true)
      expect(s.cardSurfaceOpacity).toBe(50)
      expect(s.hardwareMetricSelections.cpu.usage).toBe('')
    }
  })

  it('merges a stored object over the defaults, keeping fields it lacks', () => {
    const s = freshStore(
      JSON.stringify({
        themeMode: 'light',
        alwaysOnTop: true,
        cardSurfaceOpacity: 200,
        hardwareMetricSelections: { cpu: { temperature: 'cpu-temp-1', usage: 7 } },
        stray: 'ignored',
      }),
    )
    expect(s.$state).toEqual({
      alwaysOnTop: true,
      autoStart: false,
      startMinimized: false,
      themeMode: 'light',
      // Loaded as stored; the shell clamps it when it applies the store.
      cardSurfaceOpacity: 200,
      hardwareMetricSelections: {
        cpu: { usage: '', power: '', temperature: 'cpu-temp-1', fan: '', frequency: '' },
        gpu: { usage: '', power: '', temperature: '', fan: '' },
      },
    })
  })

  it('writes the whole state back after a change, keys in their order', async () => {
    const s = freshStore(JSON.stringify({ cardSurfaceOpacity: 200 }))
    s.setCardSurfaceOpacity(s.cardSurfaceOpacity)
    await flush()
    expect(Object.keys(saved())).toEqual([
      'alwaysOnTop',
      'autoStart',
      'startMinimized',
      'themeMode',
      'cardSurfaceOpacity',
      'hardwareMetricSelections',
    ])
    expect(saved().cardSurfaceOpacity).toBe(100)
  })

  it('operations change and persist their fields; reset brings the defaults back', async () => {
    const s = freshStore()
    s.setDarkTheme(false)
    s.setAlwaysOnTop(true)
    s.setAutoStart(true)
    s.setStartMinimized(true)
    s.setCardSurfaceOpacity('80')
    s.setHardwareMetricSelection('gpu', 'fan', 'gpu-fan-2')
    const record = { usage: 'a', power: 'b', temperature: 'c', fan: 'd', frequency: 'e' }
    s.setHardwareMetricSelections('cpu', record)
    record.usage = 'changed later'
    await flush()
    expect(saved()).toMatchObject({
      alwaysOnTop: true,
      autoStart: true,
      startMinimized: true,
      themeMode: 'light',
      cardSurfaceOpacity: 50,
      hardwareMetricSelections: { cpu: { usage: 'a' }, gpu: { fan: 'gpu-fan-2' } },
    })
    s.resetToDefaults()
    await flush()
    expect(saved()).toEqual(defaultSettingState())
  })
})
