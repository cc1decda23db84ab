// multiFancontroller: the lighting controller's whole configuration, one for
// every controller, kept in local storage and written after every change;
// plus the values of this run that are not kept (base brightness and speed,
// fan gear, the colour being picked).
import { defineStore } from 'pinia'
import {
  baseEffectPacket,
  mergedEffectPacket,
  portEffectPacket,
  CTRL_PORT_COUNT,
} from '../logic/controllerPackets'
import {
  CATALOGUE_KEYS,
  coloursForMode,
  defaultFanControllerState,
  defaultIoPortConfig,
  MAX_CURTAIN_PRESETS,
  nextAvailableIoPorts,
  nextPresetId,
  parseStoredFanController,
  type CurtainModeConfig,
  type CurtainPreset,
  type FanControllerState,
  type IoPortConfig,
  type PanelName,
} from '../logic/lightingConfig'
import { CURTAIN_SCREEN, type LightMode } from '../logic/lightingModes'

export const BASE_PALETTE: readonly string[] = ['#FF0000', '#00FF00', '#0000FF', '#FFFF00', '#FFFFFF', '#000000']

/** What this run keeps and the next one starts afresh. */
export interface ControllerSession {
  baseBrightness: number
  baseSpeed: number
  baseDirection: boolean
  selectedSlot: number
  fanGear: number
  currentColor: string
}

export function defaultSession(): ControllerSession {
  return { baseBrightness: 50, baseSpeed: 50, baseDirection: false, selectedSlot: 0, fanGear: 0, currentColor: '#FF0000' }
}

type State = FanControllerState & { session: ControllerSession }

const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

export const useFanControllerStore = defineStore('multiFancontroller', {
  state: (): State => ({ ...defaultFanControllerState(), session: defaultSession() }),
  actions: {
    setExternalSignal(key: 'lighting' | 'speed', flag: boolean) {
      this.externalSignalConfig[key] = flag
    },
    setMergeApply(enabled: boolean) {
      this.mergeApply.enabled = enabled
    },
    /** Slot 0 base, 1 custom, 2 curtain. */
    setActiveModeList(value: number, slot: 0 | 1 | 2) {
      this.activeModeList[slot] = value
    },
    setActivePanelName(name: PanelName) {
      this.activePanelName = name
    },
    setBaseModeCustList(mode: number, colours: readonly string[]) {
      this.baseModeCustLists[String(mode)] = [...colours]
    },
    /** The saved colours of an effect, else its live defaults (a copy either way). */
    getBaseModeCustList(mode: number): string[] {
      const saved = this.baseModeCustLists[String(mode)]
      if (saved && saved.length > 0) return [...saved]
      return [...this.getModeConfig(mode).custList]
    },
    applyBaseModeCustList(mode: number) {
      const entry = this.modeList.find((m) => m.value === mode)
      if (!entry || entry.custList.length === 0) return
      const n = entry.custList.length
      const saved = this.getBaseModeCustList(mode).slice(0, n)
      entry.custList.splice(0, saved.length, ...saved)
    },
    applyAllBaseModeCustLists() {
      for (const key of Object.keys(this.baseModeCustLists)) this.applyBaseModeCustList(Number(key))
    },
    /** A port's configuration, made with the defaults on first use. */
    getIoPortConfig(index: number): IoPortConfig {
      const key = String(index)
      const existing = this.ioPortConfigs[key]
      if (existing) {
        // A stored copy from before a field existed gets the field's default.
        for (const [k, v] of Object.entries(defaultIoPortConfig())) {
          if (!(k in existing)) (existing as unknown as Record<string, unknown>)[k] = v
        }
        return existing
      }
      this.ioPortConfigs[key] = { ...defaultIoPortConfig(), ledCount: this.availableIoPorts[index] ?? 0 }
      return this.ioPortConfigs[key]
    },
    updateIoPortConfig(index: number, fields: Partial<IoPortConfig>) {
      Object.assign(this.getIoPortConfig(index), fields)
    },
    getModeConfig(value: number): LightMode {
      return this.modeList.find((m) => m.value === value) ?? this.modeList[0]
    },
    getCurrentModeConfig(index: number): LightMode {
      return this.getModeConfig(this.getIoPortConfig(index).mode)
    },
    /**
     * A port switches to an effect: it takes as many colours as the effect
     * does, from those it last used with it, and remembers the old ones.
     */
    choosePortMode(index: number, value: number) {
      const port = this.getIoPortConfig(index)
      const next = coloursForMode(port.modeCustLists[String(value)], this.getModeConfig(value).custList)
      port.modeCustLists = { ...port.modeCustLists, [String(port.mode)]: [...port.custList], [String(value)]: next }
      port.mode = value
      port.custList = [...next]
      this.activeModeList[1] = value
    },
    /** Copies a port's effect to every other port with LEDs (all ports at once). */
    copyPortToOthers(index: number) {
      const from = this.getIoPortConfig(index)
      for (let i = 0; i < CTRL_PORT_COUNT; i++) {
        if (i === index || !this.isIoPortAvailable(i)) continue
        this.updateIoPortConfig(i, {
          mode: from.mode,
          brightness: from.brightness,
          speed: from.speed,
          direction: from.direction,
          custList: [...from.custList],
          modeCustLists: copy(from.modeCustLists),
        })
      }
    },
    setAvailableIoPorts(list: readonly unknown[]) {
      this.availableIoPorts = nextAvailableIoPorts(this.availableIoPorts, list)
    },
    isIoPortAvailable(index: number): boolean {
      return (this.availableIoPorts[index] ?? 0) !== 0
    },
    markLedSelfCheckCompleted() {
      this.ledSelfCheckCompleted = true
    },
    /** Mirrors the port report into each port's LED count. */
    syncLedCounts() {
      for (let i = 0; i < CTRL_PORT_COUNT; i++) {
        const n = this.availableIoPorts[i] ?? 0
        if (this.getIoPortConfig(i).ledCount !== n) this.getIoPortConfig(i).ledCount = n
      }
    },

    // ---- curtain ----
    getCurtainModeConfig(mode: number): CurtainModeConfig {
      const key = String(mode)
      if (!this.curtainModeConfigs[key]) {
        this.curtainModeConfigs[key] = mode === CURTAIN_SCREEN ? { screenMode: 'average' } : {}
      }
      return this.curtainModeConfigs[key]
    },
    updateCurtainModeConfig(mode: number, fields: Partial<CurtainModeConfig>) {
      Object.assign(this.getCurtainModeConfig(mode), fields)
    },
    /** Saves under `id`, or as a new preset; answers the id, or null at the limit. */
    saveCurtainPreset(id: number | null): number | null {
      const mode = this.activeModeList[2]
      const existing = id === null ? undefined : this.curtainPresets.find((p) => p.id === id)
      if (!existing && this.curtainPresets.length >= MAX_CURTAIN_PRESETS) return null
      const presetId = existing?.id ?? nextPresetId(this.curtainPresets)
      const preset: CurtainPreset = {
        id: presetId,
        name: `preset-${presetId}`,
        mode,
        modeConfig: copy(this.getCurtainModeConfig(mode)),
        ioPortConfigs: copy(this.ioPortConfigs),
      }
      const others = this.curtainPresets.filter((p) => p.id !== presetId)
      this.curtainPresets = [...others, preset].sort((a, b) => a.id - b.id)
      return presetId
    },
    /** Writes a preset over the curtain effect and the ports; answers false when there is none. */
    applyCurtainPreset(id: number): boolean {
      const preset = this.curtainPresets.find((p) => p.id === id)
      if (!preset) return false
      this.activeModeList[2] = preset.mode
      Object.assign(this.getCurtainModeConfig(preset.mode), copy(preset.modeConfig))
      for (const [key, port] of Object.entries(preset.ioPortConfigs ?? {})) {
        Object.assign(this.getIoPortConfig(Number(key)), copy(port))
      }
      return true
    },
    deleteCurtainPreset(id: number) {
      this.curtainPresets = this.curtainPresets.filter((p) => p.id !== id)
    },
  },
  persist: {
    omit: [...CATALOGUE_KEYS, 'session'],
    serializer: {
      serialize: (state) => JSON.stringify(state),
      deserialize: parseStoredFanController,
    },
  },
})

export type FanControllerStore = ReturnType<typeof useFanControllerStore>

// ---- packets of the panels ----

export function buildBasePanelPacket(s: FanControllerStore): number[] {
  const mode = s.activeModeList[0]
  return baseEffectPacket({
    mode,
    brightness: s.session.baseBrightness,
    speed: s.session.baseSpeed,
    direction: s.session.baseDirection,
    custList: s.getBaseModeCustList(mode),
  })
}

export function buildPortPacket(s: FanControllerStore, index: number): number[] {
  return portEffectPacket(index, s.getIoPortConfig(index))
}

export function buildMergedPortPacket(s: FanControllerStore, index: number): number[] {
  return mergedEffectPacket(s.getIoPortConfig(index))
}

/**
 * Sends a panel's configuration: the base effect, or the custom effects (one
 * merged, or one per port with LEDs). The curtain sends nothing here. Each
 * send is awaited; a failing one fails the call.
 */
export async function applyPanelToController(
  s: FanControllerStore,
  panel: PanelName,
  send: (packet: number[]) => Promise<unknown>,
): Promise<void> {
  if (panel === 'base') {
    s.applyAllBaseModeCustLists()
    await send(buildBasePanelPacket(s))
    return
  }
  if (panel !== 'color') return
  const lit = Array.from({ length: CTRL_PORT_COUNT }, (_, i) => i).filter((i) => s.isIoPortAvailable(i))
  if (s.mergeApply.enabled) {
    await send(buildMergedPortPacket(s, lit[0] ?? 0))
    return
  }
  for (const i of lit) await send(buildPortPacket(s, i))
}
