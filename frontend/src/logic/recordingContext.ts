// A stand-in 2D context for tests in node: it keeps the transform and the
// drawing state like a canvas does and records every fill, stroke and text
// with the state it was drawn in and its points on the device.
import type { PatchContext } from './widgetDraw'

export type Matrix = [number, number, number, number, number, number]

export interface PathStep {
  op: 'moveTo' | 'lineTo' | 'arc' | 'arcTo'
  args: number[]
  /** The step's first point (an arc's centre) on the device. */
  at: [number, number]
}

export interface FakeGradient {
  kind: 'linear' | 'radial'
  args: number[]
  stops: [number, string][]
  addColorStop(offset: number, color: string): void
}

export interface DrawCall {
  op: 'fill' | 'stroke' | 'fillRect' | 'strokeRect' | 'clearRect' | 'fillText'
  args: unknown[]
  path: PathStep[]
  fillStyle: string | FakeGradient
  strokeStyle: string | FakeGradient
  lineWidth: number
  lineDash: number[]
  font: string
  textAlign: string
  shadowColor: string
  shadowBlur: number
  /** For texts and rectangles: the first point on the device. */
  at: [number, number]
}

interface DrawState {
  fillStyle: string | FakeGradient
  strokeStyle: string | FakeGradient
  lineWidth: number
  font: string
  textAlign: CanvasTextAlign
  textBaseline: CanvasTextBaseline
  shadowColor: string
  shadowBlur: number
  shadowOffsetX: number
  shadowOffsetY: number
  dash: number[]
  m: Matrix
}

function multiply(a: Matrix, b: Matrix): Matrix {
  return [
    a[0] * b[0] + a[2] * b[1],
    a[1] * b[0] + a[3] * b[1],
    a[0] * b[2] + a[2] * b[3],
    a[1] * b[2] + a[3] * b[3],
    a[0] * b[4] + a[2] * b[5] + a[4],
    a[1] * b[4] + a[3] * b[5] + a[5],
  ]
}

const STATE_KEYS = [
  'fillStyle',
  'strokeStyle',
  'lineWidth',
  'font',
  'textAlign',
  'textBaseline',
  'shadowColor',
  'shadowBlur',
  'shadowOffsetX',
  'shadowOffsetY',
] as const

// The drawing-state properties read and write the current state, so save and restore cover them.
export interface RecordingContext extends Pick<DrawState, (typeof STATE_KEYS)[number]> {}

export class RecordingContext {
  calls: DrawCall[] = []
  /** Sizes of the canvas getImageData reads from. */
  constructor(
    readonly width = 640,
    readonly height = 480,
  ) {}

  private s: DrawState = {
    fillStyle: '#000000',
    strokeStyle: '#000000',
    lineWidth: 1,
    font: '10px sans-serif',
    textAlign: 'start',
    textBaseline: 'alphabetic',
    shadowColor: 'rgba(0, 0, 0, 0)',
    shadowBlur: 0,
    shadowOffsetX: 0,
    shadowOffsetY: 0,
    dash: [],
    m: [1, 0, 0, 1, 0, 0],
  }
  private stack: DrawState[] = []
  private path: PathStep[] = []

  get depth(): number {
    return this.stack.length
  }

  save() {
    this.stack.push({ ...this.s, dash: [...this.s.dash], m: [...this.s.m] as Matrix })
  }
  restore() {
    const top = this.stack.pop()
    if (top) this.s = top
  }
  translate(x: number, y: number) {
    this.s.m = multiply(this.s.m, [1, 0, 0, 1, x, y])
  }
  rotate(a: number) {
    const c = Math.cos(a)
    const s = Math.sin(a)
    this.s.m = multiply(this.s.m, [c, s, -s, c, 0, 0])
  }
  scale(x: number, y: number) {
    this.s.m = multiply(this.s.m, [x, 0, 0, y, 0, 0])
  }
  /** A layout point as the device sees it now. */
  toDevice(x: number, y: number): [number, number] {
    const m = this.s.m
    return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]
  }
  setLineDash(d: number[]) {
    this.s.dash = [...d]
  }
  getLineDash() {
    return [...this.s.dash]
  }

  beginPath() {
    this.path = []
  }
  closePath() {}
  moveTo(x: number, y: number) {
    this.path.push({ op: 'moveTo', args: [x, y], at: this.toDevice(x, y) })
  }
  lineTo(x: number, y: number) {
    this.path.push({ op: 'lineTo', args: [x, y], at: this.toDevice(x, y) })
  }
  arcTo(x1: number, y1: number, x2: number, y2: number, r: number) {
    this.path.push({ op: 'arcTo', args: [x1, y1, x2, y2, r], at: this.toDevice(x1, y1) })
  }
  arc(x: number, y: number, r: number, a0: number, a1: number, ccw = false) {
    this.path.push({ op: 'arc', args: [x, y, r, a0, a1, ccw ? 1 : 0], at: this.toDevice(x, y) })
  }

  private record(op: DrawCall['op'], args: unknown[], at: [number, number] = [Number.NaN, Number.NaN]) {
    this.calls.push({
      op,
      args,
      path: op === 'fill' || op === 'stroke' ? [...this.path] : [],
      fillStyle: this.s.fillStyle,
      strokeStyle: this.s.strokeStyle,
      lineWidth: this.s.lineWidth,
      lineDash: [...this.s.dash],
      font: this.s.font,
      textAlign: this.s.textAlign,
      shadowColor: this.s.shadowColor,
      shadowBlur: this.s.shadowBlur,
      at,
    })
  }
  fill() {
    this.record('fill', [])
  }
  stroke() {
    this.record('stroke', [])
  }
  fillRect(x: number, y: number, w: number, h: number) {
    this.record('fillRect', [x, y, w, h], this.toDevice(x, y))
  }
  strokeRect(x: number, y: number, w: number, h: number) {
    this.record('strokeRect', [x, y, w, h], this.toDevice(x, y))
  }
  clearRect(x: number, y: number, w: number, h: number) {
    this.record('clearRect', [x, y, w, h], this.toDevice(x, y))
  }
  fillText(text: string, x: number, y: number) {
    this.record('fillText', [text, x, y], this.toDevice(x, y))
  }
  /** Every character is 0.6 of the font size wide. */
  measureText(text: string) {
    const size = Number(/(\d+(?:\.\d+)?)px/.exec(this.s.font)?.[1] ?? 10)
    return { width: text.length * size * 0.6 } as TextMetrics
  }
  createLinearGradient(...args: number[]): FakeGradient {
    return gradient('linear', args)
  }
  createRadialGradient(...args: number[]): FakeGradient {
    return gradient('radial', args)
  }
  /** Pixels that tell where they were read: (x & 255, y & 255, 7, 255). */
  getImageData(x: number, y: number, w: number, h: number) {
    const data = new Uint8ClampedArray(w * h * 4)
    for (let r = 0; r < h; r++) {
      for (let c = 0; c < w; c++) {
        const i = (r * w + c) * 4
        data[i] = (x + c) & 255
        data[i + 1] = (y + r) & 255
        data[i + 2] = 7
        data[i + 3] = 255
      }
    }
    return { data, width: w, height: h } as unknown as ImageData
  }

  /** The calls of one kind. */
  of(op: DrawCall['op']): DrawCall[] {
    return this.calls.filter((c) => c.op === op)
  }
  texts(): string[] {
    return this.of('fillText').map((c) => String(c.args[0]))
  }
}

for (const key of STATE_KEYS) {
  Object.defineProperty(RecordingContext.prototype, key, {
    get(this: { s: DrawState }) {
      return this.s[key]
    },
    set(this: { s: DrawState }, v: never) {
      this.s[key] = v
    },
  })
}

function gradient(kind: FakeGradient['kind'], args: number[]): FakeGradient {
  const g: FakeGradient = {
    kind,
    args,
    stops: [],
    addColorStop(offset, color) {
      g.stops.push([offset, color])
    },
  }
  return g
}

export function recordingContext(width = 640, height = 480): RecordingContext & PatchContext {
  return new RecordingContext(width, height) as unknown as RecordingContext & PatchContext
}
