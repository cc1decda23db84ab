import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { persistedPinia, type MemoryStorage } from './persistedPinia.testing'
import { applyPanelToController, buildBasePanelPacket, useFanControllerStore } from './fanControllerStore'

let storage: MemoryStorage

function freshStore(stored?: unknown) {
  const text = stored === undefined || typeof stored === 'string' ? stored : JSON.stringify(stored)
  storage = persistedPinia('multiFancontroller', text)
  return useFanControllerStore()
}

const saved = () => JSON.parse(storage.getItem('multiFancontroller') ?? 'null')

beforeEach(() => vi.unstubAllGlobals())
afterEach(() => vi.unstubAllGlobals())

describe('multiFancontroller store', () => {
  it('starts from the defaults with nothing or garbage stored', () => {
    for (const stored of [undefined, 'not json', '[1]']) {
      const s = freshStore(stored)
      expect(s.activePanelName).toBe('base')
      expect(s.availableIoPorts).toEqual([6, 0, 0, 0, 0, 0, 0, 0, 0, 0])
      expect(s.activeModeList).toEqual([0, 0, 0])
      expect(s.modeList).toHaveLength(15)
    }
  })

  it('merges a stored copy field by field; lists replace; catalogues and wrong kinds are not taken', () => {
    const s = freshStore({
      externalSignalConfig: { speed: true },
      activePanelName: 'curtain',
      activeModeList: [3, 'x'],
      availableIoPorts: [30, 12],
      ioPortConfigs: { '2': { mode: 5, custList: ['#111111'] } },
      modeList: [{ value: 0, label: 'hacked', custList: ['#000000'] }],
      ledSelfCheckCompleted: 'yes',
      session: { baseBrightness: 5 },
    })
    expect(s.externalSignalConfig).toEqual({ lighting: false, speed: true })
    expect(s.activePanelName).toBe('curtain')
    expect(s.activeModeList).toEqual([3, 0, 0])
    expect(s.availableIoPorts).toEqual([30, 12, 0, 0, 0, 0, 0, 0, 0, 0])
    expect(s.modeList[0].label).toBe('modeList.rainbow')
    expect(s.ledSelfCheckCompleted).toBe(false)
    expect(s.session.baseBrightness).toBe(50)
    // A stored port from before a field existed gets the field's default.
    expect(s.getIoPortConfig(2)).toMatchObject({ mode: 5, custList: ['#111111'], brightness: 50, placement: 'vertical' })
  })

  it('writes every change without the catalogue and this run’s values', async () => {
    const s = freshStore()
    s.setActivePanelName('color')
    s.session.baseBrightness = 80
    await nextTick()
    expect(saved().activePanelName).toBe('color')
    expect(saved().modeList).toBeUndefined()
    expect(saved().session).toBeUndefined()
  })

  it.each([
    ['empty stands for the default', [6, 0, 0, 0, 0, 0, 0, 0, 0, 0], [], [6, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    ['padded to ten', [6, 0, 0, 0, 0, 0, 0, 0, 0, 0], [30, 20], [30, 20, 0, 0, 0, 0, 0, 0, 0, 0]],
    ['cut to ten, text numbers read', [6], [1, '2', 'x', 4, 5, 6, 7, 8, 9, 10, 11], [1, 2, 0, 4, 5, 6, 7, 8, 9, 10]],
    ['all zeros keep a list with LEDs', [30, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0], [30, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    ['all zeros replace a list without', [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
  ])('port LED counts: %s', (_name, stored, list, out) => {
    const s = freshStore()
    s.availableIoPorts = stored
    s.setAvailableIoPorts(list)
    expect(s.availableIoPorts).toEqual(out)
  })

  it('base colours: saved lists go into the live catalogue and serve the custom panel as defaults', () => {
    const s = freshStore()
    expect(s.getBaseModeCustList(10)).toEqual(['#FF0000', '#00FF00'])
    s.setBaseModeCustList(10, ['#123456', '#654321', '#ffffff'])
    s.applyAllBaseModeCustLists()
    expect(s.getModeConfig(10).custList).toEqual(['#123456', '#654321'])
    s.choosePortMode(0, 10)
    expect(s.getIoPortConfig(0).custList).toEqual(['#123456', '#654321'])
    // An unknown effect reads as the first.
    expect(s.getModeConfig(99).value).toBe(0)
  })

  it('custom colours 5 → 10 → 5 bring the port’s four colours back', () => {
    const s = freshStore()
    s.choosePortMode(2, 5)
    const mine = ['#111111', '#222222', '#333333', '#444444']
    s.updateIoPortConfig(2, { custList: [...mine] })
    s.choosePortMode(2, 10)
    expect(s.getIoPortConfig(2).custList).toEqual(['#FF0000', '#00FF00'])
    s.choosePortMode(2, 5)
    expect(s.getIoPortConfig(2).custList).toEqual(mine)
    expect(s.activeModeList[1]).toBe(5)
    s.choosePortMode(2, 0)
    expect(s.getIoPortConfig(2).custList).toEqual([])
  })

  it('keeps at most two presets; a third is refused; ids fill from 1', () => {
    const s = freshStore()
    s.setActiveModeList(3, 2)
    expect(s.saveCurtainPreset(null)).toBe(1)
    expect(s.saveCurtainPreset(null)).toBe(2)
    expect(s.saveCurtainPreset(null)).toBeNull()
    // Saving over an existing one is allowed at the limit.
    s.updateCurtainModeConfig(3, { speed: 5 })
    s.updateIoPortConfig(0, { x: 4, y: 5 })
    expect(s.saveCurtainPreset(2)).toBe(2)
    s.deleteCurtainPreset(1)
    expect(s.saveCurtainPreset(null)).toBe(1)
    expect(s.curtainPresets.map((p) => [p.id, p.name])).toEqual([
      [1, 'preset-1'],
      [2, 'preset-2'],
    ])
    s.setActiveModeList(0, 2)
    s.updateIoPortConfig(0, { x: 1, y: 1 })
    expect(s.applyCurtainPreset(2)).toBe(true)
    expect(s.activeModeList[2]).toBe(3)
    expect(s.getCurtainModeConfig(3).speed).toBe(5)
    expect(s.getIoPortConfig(0)).toMatchObject({ x: 4, y: 5 })
  })

  it('applies a panel: base sends its effect; custom sends each port with LEDs, or one merged; curtain nothing', async () => {
    const s = freshStore()
    s.setAvailableIoPorts([10, 0, 20])
    s.session.baseBrightness = 80
    s.session.baseSpeed = 57
    s.session.baseDirection = true
    s.setActiveModeList(5, 0)
    const sent: number[][] = []
    const send = async (p: number[]) => void sent.push(p)
    await applyPanelToController(s, 'base', send)
    expect(sent).toEqual([[1, 0, 170, 5, 80, 5, 1, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0]])
    expect(buildBasePanelPacket(s)).toEqual(sent[0])
    sent.length = 0
    await applyPanelToController(s, 'color', send)
    expect(sent.map((p) => p.slice(0, 3))).toEqual([
      [1, 2, 0],
      [1, 2, 2],
    ])
    sent.length = 0
    s.setMergeApply(true)
    await applyPanelToController(s, 'color', send)
    expect(sent.map((p) => p.slice(0, 3))).toEqual([[1, 3, 170]])
    sent.length = 0
    await applyPanelToController(s, 'curtain', send)
    expect(sent).toEqual([])
    await expect(applyPanelToController(s, 'base', () => Promise.reject('设备未连接: K1'))).rejects.toBe('设备未连接: K1')
  })

  it('merging copies the selected port’s effect to every other port with LEDs', () => {
    const s = freshStore()
    s.setAvailableIoPorts([10, 0, 20])
    s.choosePortMode(2, 6)
    s.updateIoPortConfig(2, { brightness: 9, direction: true })
    s.copyPortToOthers(2)
    expect(s.getIoPortConfig(0)).toMatchObject({ mode: 6, brightness: 9, direction: true, custList: s.getIoPortConfig(2).custList })
    expect(s.getIoPortConfig(1).mode).toBe(0)
  })
})
