// The controller's effect catalogues: the fifteen built-in effects it runs by
// itself, and the seven curtain effects the front end computes.

export interface LightMode {
  value: number
  label: string
  icon: string
  direction: boolean
  /** Default colours; their number is the number of colours the effect takes. */
  custList: string[]
}

const FOUR = () => ['#FF0000', '#00FF00', '#0000FF', '#FFFF00']

/** A fresh copy of the catalogue; the store keeps its own, whose colours are live. */
export function defaultModeList(): LightMode[] {
  return [
    { value: 0, label: 'modeList.rainbow', icon: '0-icon', direction: true, custList: [] },
    { value: 1, label: 'modeList.breathingRainbow', icon: '3-icon', direction: false, custList: [] },
    { value: 2, label: 'modeList.gradualExtinction', icon: 'gradualextinction', direction: true, custList: ['#ff0000'] },
    { value: 3, label: 'modeList.static', icon: '1-icon', direction: false, custList: ['#ff0000'] },
    { value: 4, label: 'modeList.runway', icon: '2-icon', direction: true, custList: ['#ff0000'] },
    {
      value: 5,
      label: 'modeList.flat',
      icon: 'flatten',
      direction: true,
      custList: ['#ff0000', '#00FF00', '#0000FF', '#FFFF00'],
    },
    { value: 6, label: 'modeList.tailSupport', icon: '5-icon', direction: true, custList: FOUR() },
    { value: 7, label: 'modeList.Verlauf', icon: 'winddirection', direction: false, custList: [] },
    { value: 8, label: 'modeList.breathing', icon: '4-icon', direction: false, custList: FOUR() },
    { value: 9, label: 'modeList.disco', icon: 'disco', direction: true, custList: FOUR() },
    { value: 10, label: 'modeList.scan', icon: 'scan', direction: true, custList: ['#FF0000', '#00FF00'] },
    { value: 11, label: 'modeList.buildingBlocks', icon: '8-icon', direction: true, custList: ['#FF0000'] },
    { value: 12, label: 'modeList.receipt', icon: 'closebusiness', direction: false, custList: FOUR() },
    { value: 13, label: 'modeList.lightning', icon: 'lightning', direction: false, custList: ['#FF0000', '#00FF00'] },
    { value: 14, label: 'modeList.addressing', icon: 'addressing', direction: true, custList: ['#FF0000'] },
  ]
}

/** Effects the base panel offers (values 0 to 11). */
export const BASE_PANEL_MODE_COUNT = 12
/** Effects that cannot run on all ports at once. */
export const UNMERGEABLE_MODES: readonly number[] = [1, 3, 7, 8, 9]

export interface CurtainMode {
  value: number
  label: string
  icon: string
  showSpeed: boolean
  showColor: boolean
  showWidth: boolean
  showHeight: boolean
  showScreenMode: boolean
  maxCustomColors: number
}

const curtain = (
  value: number,
  label: string,
  icon: string,
  [showSpeed, showColor, showWidth, showHeight, showScreenMode]: boolean[],
  maxCustomColors: number,
): CurtainMode => ({ value, label, icon, showSpeed, showColor, showWidth, showHeight, showScreenMode, maxCustomColors })

export const CURTAIN_RAINBOW = 0
export const CURTAIN_WAVE = 1
export const CURTAIN_BLOCKS = 2
export const CURTAIN_WIPE = 3
export const CURTAIN_CORNERS = 4
export const CURTAIN_MUSIC = 5
export const CURTAIN_SCREEN = 6

export const curtainModeList: readonly CurtainMode[] = [
  curtain(CURTAIN_RAINBOW, 'modeList.rainbow', '0-icon', [true, false, false, false, false], 0),
  curtain(CURTAIN_WAVE, 'modeList.wave', 'wave', [true, true, true, false, false], 1),
  curtain(CURTAIN_BLOCKS, 'modeList.buildingBlocks', '8-icon', [true, true, false, true, false], 1),
  curtain(CURTAIN_WIPE, 'modeList.flat', 'flatten', [true, true, false, false, false], 4),
  curtain(CURTAIN_CORNERS, 'modeList.fourcornerfilling', 'fourcornerfilling', [true, true, false, false, false], 4),
  curtain(CURTAIN_MUSIC, 'modeList.music1', 'music', [false, false, false, false, false], 1),
  curtain(CURTAIN_SCREEN, 'modeList.screenscraping', 'screenscraping', [false, false, false, false, true], 0),
]

export function curtainModeOf(value: number): CurtainMode | undefined {
  return curtainModeList.find((m) => m.value === value)
}
