// The settings store's state and how stored JSON is merged over it.
// Framework-free so that the merge rules are tested on their own.
export type ThemeMode = 'light' | 'dark'

export interface CpuMetricSelections {
  usage: string
  power: string
  temperature: string
  fan: string
  frequency: string
}
export interface GpuMetricSelections {
  usage: string
  power: string
  temperature: string
  fan: string
}
export interface HardwareMetricSelections {
  cpu: CpuMetricSelections
  gpu: GpuMetricSelections
}
export type MetricGroup = keyof HardwareMetricSelections

export interface SettingState {
  alwaysOnTop: boolean
  autoStart: boolean
  startMinimized: boolean
  themeMode: ThemeMode
  cardSurfaceOpacity: number
  hardwareMetricSelections: HardwareMetricSelections
}

export function emptySelections(): HardwareMetricSelections {
  return {
    cpu: { usage: '', power: '', temperature: '', fan: '', frequency: '' },
    gpu: { usage: '', power: '', temperature: '', fan: '' },
  }
}

export function defaultSettingState(): SettingState {
  return {
    alwaysOnTop: false,
    autoStart: false,
    startMinimized: false,
    themeMode: 'dark',
    cardSurfaceOpacity: 50,
    hardwareMetricSelections: emptySelections(),
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function pickStrings<T extends object>(base: T, stored: unknown): Partial<T> {
  const out: Partial<T> = {}
  if (!isRecord(stored)) return out
  for (const key of Object.keys(base) as Array<keyof T>) {
    const v = stored[key as string]
    if (typeof v === 'string') out[key] = v as T[keyof T]
  }
  return out
}

/**
 * Parses the stored text into the fields that may be merged: known keys with
 * values of the right kind. The opacity is kept as stored (the shell clamps
 * and writes it back). Throws when the text is not a JSON object, which
 * leaves the defaults.
 */
export function parseStoredSettings(text: string): Partial<SettingState> {
  const parsed: unknown = JSON.parse(text)
  if (!isRecord(parsed)) throw new Error('stored settings are not an object')
  const out: Partial<SettingState> = {}
  for (const key of ['alwaysOnTop', 'autoStart', 'startMinimized'] as const) {
    if (typeof parsed[key] === 'boolean') out[key] = parsed[key] as boolean
  }
  if (parsed.themeMode === 'light' || parsed.themeMode === 'dark') out.themeMode = parsed.themeMode
  if (typeof parsed.cardSurfaceOpacity === 'number') out.cardSurfaceOpacity = parsed.cardSurfaceOpacity
  const sel = parsed.hardwareMetricSelections
  if (isRecord(sel)) {
    const base = emptySelections()
    out.hardwareMetricSelections = {
      cpu: { ...base.cpu, ...pickStrings(base.cpu, sel.cpu) },
      gpu: { ...base.gpu, ...pickStrings(base.gpu, sel.gpu) },
    }
  }
  return out
}
