// The curtain effects as pure functions: the animation state and its steps,
// and the colour of the effect at any point of the 640 x 640 picture. The
// LEDs take these colours at their cells' centres; the canvas preview draws
// the same formulas (curtainDraw.ts).
import { colourBytes, hslBytes, type Rgb } from './lightColour'
import {
  CURTAIN_BLOCKS,
  CURTAIN_CORNERS,
  CURTAIN_MUSIC,
  CURTAIN_RAINBOW,
  CURTAIN_SCREEN,
  CURTAIN_WAVE,
  CURTAIN_WIPE,
} from './lightingModes'

export const CURTAIN_SIZE = 640
export const CURTAIN_GRID = 25
export const CURTAIN_CELL = CURTAIN_SIZE / CURTAIN_GRID
/** Animation steps happen at most this often (16 a second). */
export const CURTAIN_TICK_MS = 62.5
/** After a long pause (sleep, a hidden window) the animation does not race to catch up. */
export const CURTAIN_MAX_CATCH_UP_STEPS = 16
export const CURTAIN_SPEED_DEFAULT = 3
export const CURTAIN_WIDTH_DEFAULT = 3
export const CURTAIN_HEIGHT_DEFAULT = 2
export const CURTAIN_WH_LEVEL_MAX = 7
export const CURTAIN_SPEED_MAX = 5
export const WIPE_COLOURS = ['#FF0000', '#00FF00', '#0000FF', '#FFFF00'] as const
export const FIRST_COLOUR_DEFAULT = '#FF0000'

/** Pixels of a 640-pixel span one step moves at a speed level (1 to 5; unset 3). */
export function speedStep(level: number | undefined): number {
  const l = Math.min(CURTAIN_SPEED_MAX, Math.max(1, Math.round(level ?? CURTAIN_SPEED_DEFAULT)))
  return (0.18 + ((l - 1) / 4) * (2.05 - 0.18)) * (60 / 16)
}

/** Shared by every engine, so an effect handed from one engine to another goes on where it was. */
export interface CurtainAnimation {
  rainbowPhase: number
  wavePhase: number
  wipeStep: number
  wipeProgress: number
  cornerStep: number
  cornerProgress: number
  landed: number[]
  fallingTop: number
  /** The effect running now; null before the first. */
  running: number | null
  /** When the last step was taken (the caller's clock). */
  steppedAt: number
}

export function createAnimation(): CurtainAnimation {
  return {
    rainbowPhase: 0,
    wavePhase: 0,
    wipeStep: 0,
    wipeProgress: 0,
    cornerStep: 0,
    cornerProgress: 0,
    landed: [],
    fallingTop: -1,
    running: null,
    steppedAt: 0,
  }
}

export function resetEffect(a: CurtainAnimation, mode: number): void {
  switch (mode) {
    case CURTAIN_RAINBOW:
      a.rainbowPhase = 0
      break
    case CURTAIN_WAVE:
      a.wavePhase = 0
      break
    case CURTAIN_BLOCKS:
      a.landed = []
      a.fallingTop = 0
      break
    case CURTAIN_WIPE:
      a.wipeStep = 0
      a.wipeProgress = 0
      break
    case CURTAIN_CORNERS:
      a.cornerStep = 0
      a.cornerProgress = 0
      break
  }
}

export function emptyBlockStack(a: CurtainAnimation): void {
  a.landed = []
  a.fallingTop = -1
}

export const blockThickness = (heightLevel: number | undefined) =>
  (heightLevel ?? CURTAIN_HEIGHT_DEFAULT) * (CURTAIN_SIZE / CURTAIN_GRID)

const frac = (v: number) => v - Math.floor(v)

/** One animation step of an effect; music and screen sync take none. */
export function stepEffect(a: CurtainAnimation, mode: number, speedLevel: number | undefined, heightLevel?: number): void {
  const s = speedStep(speedLevel)
  switch (mode) {
    case CURTAIN_RAINBOW:
      a.rainbowPhase = frac(a.rainbowPhase + s / CURTAIN_SIZE)
      break
    case CURTAIN_WAVE:
      a.wavePhase = frac(a.wavePhase + s / CURTAIN_SIZE)
      break
    case CURTAIN_WIPE:
      a.wipeProgress += s / CURTAIN_SIZE
      if (a.wipeProgress >= 1) {
        a.wipeProgress = 0
        a.wipeStep = (a.wipeStep + 1) % 4
      }
      break
    case CURTAIN_CORNERS:
      a.cornerProgress += s / (CURTAIN_SIZE * Math.SQRT2)
      if (a.cornerProgress >= 1) {
        a.cornerProgress = 0
        a.cornerStep = (a.cornerStep + 1) % 4
      }
      break
    case CURTAIN_BLOCKS: {
      const b = blockThickness(heightLevel)
      const landing = CURTAIN_SIZE - b - a.landed.length * b
      if (a.fallingTop < 0) a.fallingTop = 0
      a.fallingTop += s
      if (a.fallingTop >= landing) {
        a.landed.push(Math.max(0, landing))
        if (a.landed.length >= Math.max(1, Math.floor(CURTAIN_SIZE / b))) a.landed = []
        a.fallingTop = -1
      }
      break
    }
  }
}

export const isAnimated = (mode: number) => mode >= CURTAIN_RAINBOW && mode <= CURTAIN_CORNERS

/**
 * Takes the steps that are due at `now` (one per 62.5 ms since the last),
 * at most a second's worth. Answers how many were taken.
 */
export function advanceAnimation(
  a: CurtainAnimation,
  now: number,
  speedLevel: number | undefined,
  heightLevel: number | undefined,
): number {
  if (a.running === null || !isAnimated(a.running)) return 0
  const due = Math.floor((now - a.steppedAt) / CURTAIN_TICK_MS)
  if (due <= 0) return 0
  const steps = Math.min(due, CURTAIN_MAX_CATCH_UP_STEPS)
  a.steppedAt = steps < due ? now : a.steppedAt + due * CURTAIN_TICK_MS
  for (let i = 0; i < steps; i++) stepEffect(a, a.running, speedLevel, heightLevel)
  return steps
}

// ---- colours at a point ----

export function rainbowBytes(p: number): Rgb {
  const t = 2 * Math.PI * frac(p)
  const ch = (o: number) => Math.round((Math.sin(t + o) + 1) * 127.5)
  return [ch(0), ch((2 * Math.PI) / 3), ch((4 * Math.PI) / 3)]
}

/** The latest screen sample: rows x cols colours, row by row. */
export interface ScreenSnapshot {
  rows: number
  cols: number
  colors: ReadonlyArray<ArrayLike<number>>
}

export type ScreenMode = 'average' | 'fullscreen'

export interface EffectSettings {
  mode: number
  widthLevel?: number
  heightLevel?: number
  colours: readonly string[]
  screenMode?: ScreenMode
  spectrum: readonly number[]
  snapshot: ScreenSnapshot | null
}

/** Everything a colour lookup needs, worked out once per drawing or sampling. */
export interface EffectFrame {
  mode: number
  w: number
  h: number
  a: CurtainAnimation
  first: Readonly<Rgb>
  oldColour: Readonly<Rgb>
  newColour: Readonly<Rgb>
  progress: number
  bandWidth: number
  bandStart: number
  blockHeight: number
  /** Music: the level (0 to 1) and colour of each of the 25 columns. */
  bars: { level: number; colour: Rgb }[] | null
  screenAverage: Rgb | null
  snapshot: ScreenSnapshot | null
}

/** The four colours of the wipe and corner effects: the effect's own, then the defaults. */
export function wipeColours(list: readonly string[]): string[] {
  return [...list, ...WIPE_COLOURS].slice(0, 4)
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))

/** Level and colour of the music bars, one per grid column; null without a spectrum. */
export function musicBars(v: readonly number[]): { level: number; colour: Rgb }[] | null {
  if (v.length === 0) return null
  let max = 0
  for (const x of v) if (x > max) max = x
  const top = Math.max(max, 0.0001)
  const bars: { level: number; colour: Rgb }[] = []
  for (let c = 0; c < CURTAIN_GRID; c++) {
    const f = c / (CURTAIN_GRID - 1)
    const q = f * (v.length - 1)
    const i = Math.floor(q)
    const j = Math.min(v.length - 1, i + 1)
    const value = v[i] + (v[j] - v[i]) * (q - i)
    const level = clamp01(Math.pow(Math.max(0, value / top), 0.9))
    bars.push({ level, colour: hslBytes(200 - 160 * f, 90, 35 + 40 * level) })
  }
  return bars
}

/** The mean of every cell, each channel rounded; null when there is nothing to average. */
export function screenAverageOf(snap: ScreenSnapshot | null): Rgb | null {
  if (!snap || snap.rows <= 0 || snap.cols <= 0 || snap.colors.length === 0) return null
  let r = 0
  let g = 0
  let b = 0
  for (const c of snap.colors) {
    r += c[0] ?? 0
    g += c[1] ?? 0
    b += c[2] ?? 0
  }
  const n = snap.colors.length
  return [Math.round(r / n), Math.round(g / n), Math.round(b / n)]
}

export function effectFrame(a: CurtainAnimation, s: EffectSettings, w = CURTAIN_SIZE, h = CURTAIN_SIZE): EffectFrame {
  const wipe = s.mode === CURTAIN_CORNERS ? a.cornerStep : a.wipeStep
  const four = wipeColours(s.colours)
  const bandWidth = (w / CURTAIN_GRID) * (s.widthLevel ?? CURTAIN_WIDTH_DEFAULT)
  const screenOk = !!s.snapshot && s.snapshot.rows > 0 && s.snapshot.cols > 0 && s.snapshot.colors.length > 0
  return {
    mode: s.mode,
    w,
    h,
    a,
    first: colourBytes(s.colours[0] ?? FIRST_COLOUR_DEFAULT),
    oldColour: colourBytes(four[(wipe + 3) % 4]),
    newColour: colourBytes(four[wipe % 4]),
    progress: clamp01(s.mode === CURTAIN_CORNERS ? a.cornerProgress : a.wipeProgress),
    bandWidth,
    bandStart: a.wavePhase * w - bandWidth / 2,
    blockHeight: blockThickness(s.heightLevel),
    bars: s.mode === CURTAIN_MUSIC ? musicBars(s.spectrum) : null,
    screenAverage: s.mode === CURTAIN_SCREEN && s.screenMode !== 'fullscreen' ? screenAverageOf(s.snapshot) : null,
    snapshot: s.mode === CURTAIN_SCREEN && screenOk ? s.snapshot : null,
  }
}

/** The corner a corner-fill step grows from. */
export function cornerOf(step: number, w: number, h: number): [number, number] {
  switch (step % 4) {
    case 0:
      return [0, 0]
    case 1:
      return [w, 0]
    case 2:
      return [w, h]
    default:
      return [0, h]
  }
}

/**
 * How far (x, y) lies from the corner of a corner-fill step, measured along
 * the diagonal that leaves that corner: the front is a straight line across
 * the diagonal, reaching the far corner at the diagonal's length.
 */
export function cornerDistance(step: number, w: number, h: number, x: number, y: number): number {
  const [cx, cy] = cornerOf(step, w, h)
  const dx = w - 2 * cx
  const dy = h - 2 * cy
  const diagonal = Math.hypot(w, h)
  return diagonal > 0 ? ((x - cx) * dx + (y - cy) * dy) / diagonal : 0
}

/** The part of the w x h picture within `reach` of the step's corner (as `cornerDistance`), as a polygon. */
export function cornerFillPolygon(step: number, w: number, h: number, reach: number): Array<[number, number]> {
  const inside = (p: [number, number]) => cornerDistance(step, w, h, p[0], p[1]) - reach
  const box: Array<[number, number]> = [
    [0, 0],
    [w, 0],
    [w, h],
    [0, h],
  ]
  const out: Array<[number, number]> = []
  box.forEach((p, i) => {
    const q = box[(i + 1) % 4]
    const a = inside(p)
    const b = inside(q)
    if (a <= 0) out.push(p)
    // The front crosses this edge.
    if ((a < 0 && b > 0) || (a > 0 && b < 0)) {
      const t = a / (a - b)
      out.push([p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t])
    }
  })
  return out
}

function put(out: Uint8Array | number[], at: number, c: Readonly<Rgb>): void {
  out[at] = c[0]
  out[at + 1] = c[1]
  out[at + 2] = c[2]
}

/** Writes the colour at (x, y) as three bytes at `at`. Unknown effects are black. */
export function colourAt(f: EffectFrame, x: number, y: number, out: Uint8Array | number[], at = 0): void {
  const { w, h, a } = f
  switch (f.mode) {
    case CURTAIN_RAINBOW:
      put(out, at, rainbowBytes(x / (2 * w) + a.rainbowPhase))
      return
    case CURTAIN_WAVE: {
      const into = (((x - f.bandStart) % w) + w) % w
      put(out, at, into < f.bandWidth ? f.first : BLACK3)
      return
    }
    case CURTAIN_BLOCKS: {
      const b = f.blockHeight
      let lit = a.fallingTop >= 0 && y >= a.fallingTop && y < a.fallingTop + b
      for (let i = 0; !lit && i < a.landed.length; i++) lit = y >= a.landed[i] && y < a.landed[i] + b
      put(out, at, lit ? f.first : BLACK3)
      return
    }
    case CURTAIN_WIPE: {
      const u = f.progress
      let isNew: boolean
      switch (a.wipeStep % 4) {
        case 0:
          isNew = x < w * u
          break
        case 1:
          isNew = y < h * u
          break
        case 2:
          isNew = x > w * (1 - u)
          break
        default:
          isNew = y > h * (1 - u)
      }
      put(out, at, isNew ? f.newColour : f.oldColour)
      return
    }
    case CURTAIN_CORNERS: {
      const reach = Math.hypot(w, h) * f.progress
      const [cx, cy] = cornerOf(a.cornerStep, w, h)
      put(out, at, Math.hypot(x - cx, y - cy) <= reach ? f.newColour : f.oldColour)
      return
    }
    case CURTAIN_MUSIC: {
      if (!f.bars) break
      const c = Math.min(CURTAIN_GRID - 1, Math.max(0, Math.floor(x / (w / CURTAIN_GRID))))
      const bar = f.bars[c]
      put(out, at, y >= h - bar.level * h * 0.7 ? bar.colour : BLACK3)
      return
    }
    case CURTAIN_SCREEN: {
      if (f.screenAverage) {
        put(out, at, f.screenAverage)
        return
      }
      const snap = f.snapshot
      if (!snap) break
      const row = Math.min(snap.rows - 1, Math.floor((y / h) * snap.rows))
      const col = Math.min(snap.cols - 1, Math.floor((x / w) * snap.cols))
      const cell = snap.colors[row * snap.cols + col]
      if (cell) {
        put(out, at, [cell[0] ?? 0, cell[1] ?? 0, cell[2] ?? 0])
        return
      }
      break
    }
  }
  put(out, at, BLACK3)
}

const BLACK3: Readonly<Rgb> = [0, 0, 0]
