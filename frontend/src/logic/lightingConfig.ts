// The lighting controller's configuration: its shape, its defaults, how the
// stored copy is read back, and the rules the store applies. Framework-free
// so the rules are tested on their own.
import { defaultModeList, type LightMode } from './lightingModes'
import type { LedOrder, Placement } from './curtainLayout'
import type { ScreenMode } from './curtainEffects'
import { CTRL_PORT_COUNT } from './controllerPackets'

export type PanelName = 'base' | 'color' | 'curtain'

export interface IoPortConfig {
  mode: number
  brightness: number
  speed: number
  direction: boolean
  custList: string[]
  /** The colours last used with each effect, by effect value. */
  modeCustLists: Record<string, string[]>
  ledCount: number
  x?: number
  y?: number
  placement: Placement
  order: LedOrder
}

export interface CurtainModeConfig {
  speed?: number
  width?: number
  height?: number
  custList?: string[]
  screenMode?: ScreenMode
}

export interface CurtainPreset {
  id: number
  name: string
  mode: number
  modeConfig: CurtainModeConfig
  ioPortConfigs: Record<string, IoPortConfig>
}

export interface FanControllerState {
  externalSignalConfig: { lighting: boolean; speed: boolean }
  mergeApply: { enabled: boolean }
  /** Selected effect of the base, custom and curtain panels. */
  activeModeList: [number, number, number]
  activePanelName: PanelName
  baseModeCustLists: Record<string, string[]>
  ioPortConfigs: Record<string, IoPortConfig>
  availableIoPorts: number[]
  ledSelfCheckCompleted: boolean
  curtainModeConfigs: Record<string, CurtainModeConfig>
  curtainPresets: CurtainPreset[]
  /** The effect catalogue; its colour lists are live (the base panel writes into them). */
  modeList: LightMode[]
}

export const DEFAULT_IO_PORTS: readonly number[] = [6, 0, 0, 0, 0, 0, 0, 0, 0, 0]
export const MAX_CURTAIN_PRESETS = 2
/** Catalogues are the program's own; a stored copy is never read back. */
export const CATALOGUE_KEYS = ['modeList'] as const

export function defaultIoPortConfig(): IoPortConfig {
  return {
    mode: 0,
    brightness: 50,
    speed: 50,
    direction: false,
    custList: [],
    modeCustLists: {},
    ledCount: 0,
    placement: 'vertical',
    order: 'forward',
  }
}

export function defaultFanControllerState(): FanControllerState {
  return {
    externalSignalConfig: { lighting: false, speed: false },
    mergeApply: { enabled: false },
    activeModeList: [0, 0, 0],
    activePanelName: 'base',
    baseModeCustLists: {},
    ioPortConfigs: {},
    availableIoPorts: [...DEFAULT_IO_PORTS],
    ledSelfCheckCompleted: false,
    curtainModeConfigs: {},
    curtainPresets: [],
    modeList: defaultModeList(),
  }
}

/**
 * The port list to keep after a report: empty stands for the default list;
 * padded or cut to ten numbers; a report of no LEDs at all never replaces a
 * stored list that has some.
 */
export function nextAvailableIoPorts(stored: readonly number[], list: readonly unknown[]): number[] {
  if (list.length === 0) return [...DEFAULT_IO_PORTS]
  const next = Array.from({ length: CTRL_PORT_COUNT }, (_, i) => {
    const n = Number(list[i] ?? 0)
    return Number.isFinite(n) ? n : 0
  })
  if (next.every((n) => n === 0) && stored.some((n) => n > 0)) return [...stored]
  return next
}

/**
 * The colours of a port switching to an effect whose defaults are `defaults`:
 * as many as the effect takes, from what the port last used with it, filled
 * up with the defaults.
 */
export function coloursForMode(remembered: readonly string[] | undefined, defaults: readonly string[]): string[] {
  if (defaults.length === 0) return []
  const start = remembered && remembered.length > 0 ? remembered : defaults
  return [...start, ...defaults].slice(0, defaults.length)
}

/** The curtain runs while its panel is the active one and the controller follows no outside signal. */
export function isCurtainWanted(s: Pick<FanControllerState, 'activePanelName' | 'externalSignalConfig'>): boolean {
  return s.activePanelName === 'curtain' && !s.externalSignalConfig.lighting
}

/** The id a new preset takes: 1 unless taken, then 2. */
export function nextPresetId(presets: readonly CurtainPreset[]): number {
  return presets.some((p) => p.id === 1) ? 2 : 1
}

// ---- reading the stored copy ----

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/**
 * The stored JSON as a patch over the defaults (objects merge field by field,
 * lists and texts replace). Catalogues are dropped. Throws when the text is
 * not a JSON object, which leaves the defaults.
 */
export function parseStoredFanController(text: string): Partial<FanControllerState> {
  const parsed: unknown = JSON.parse(text)
  if (!isRecord(parsed)) throw new Error('stored lighting configuration is not an object')
  const out: Record<string, unknown> = {}
  const base = defaultFanControllerState() as unknown as Record<string, unknown>
  for (const [key, value] of Object.entries(parsed)) {
    if ((CATALOGUE_KEYS as readonly string[]).includes(key) || !(key in base)) continue
    const want = base[key]
    // A value of the wrong kind would break the panels; the default stays.
    if (Array.isArray(want) ? !Array.isArray(value) : isRecord(want) ? !isRecord(value) : typeof value !== typeof want)
      continue
    out[key] = value
  }
  if (out.activePanelName !== undefined && !['base', 'color', 'curtain'].includes(out.activePanelName as string))
    delete out.activePanelName
  if (Array.isArray(out.activeModeList)) {
    const list = (out.activeModeList as unknown[]).slice(0, 3).map((v) => (typeof v === 'number' ? v : 0))
    out.activeModeList = [list[0] ?? 0, list[1] ?? 0, list[2] ?? 0]
  }
  if (Array.isArray(out.availableIoPorts)) out.availableIoPorts = nextAvailableIoPorts([], out.availableIoPorts as unknown[])
  return out as Partial<FanControllerState>
}
