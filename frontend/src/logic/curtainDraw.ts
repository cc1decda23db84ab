// The curtain canvas: the effect's preview, the grid and the port groups.
// The preview paints the formulas the LEDs are sampled from (the corner fill's
// front aside: straight across the diagonal here, by distance for the LEDs).
import {
  colourAt,
  cornerFillPolygon,
  CURTAIN_GRID,
  rainbowBytes,
  type EffectFrame,
} from './curtainEffects'
import type { GroupRect } from './curtainLayout'
import { rgbToHex } from './lightColour'
import {
  CURTAIN_BLOCKS,
  CURTAIN_CORNERS,
  CURTAIN_MUSIC,
  CURTAIN_RAINBOW,
  CURTAIN_SCREEN,
  CURTAIN_WAVE,
  CURTAIN_WIPE,
} from './lightingModes'

export type CurtainContext = Pick<
  CanvasRenderingContext2D,
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'font'
  | 'textAlign'
  | 'textBaseline'
  | 'fillRect'
  | 'clearRect'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'arc'
  | 'closePath'
  | 'fill'
  | 'stroke'
  | 'strokeRect'
  | 'fillText'
  | 'save'
  | 'restore'
  | 'clip'
  | 'rect'
> & { drawImage(image: CanvasImageSource, dx: number, dy: number, dw: number, dh: number): void }

export const GRID_LINE_COLOUR = '#3d3d3d'

/** A 1-pixel strip 2W wide holding the rainbow of x / 2W, drawn once per width. */
export function paintRainbowStrip(ctx: Pick<CanvasRenderingContext2D, 'fillStyle' | 'fillRect'>, width2: number): void {
  for (let x = 0; x < width2; x++) {
    ctx.fillStyle = rgbToHex(rainbowBytes(x / width2))
    ctx.fillRect(x, 0, 1, 1)
  }
}

const hexAt = (f: EffectFrame, x: number, y: number, px: Uint8Array) => {
  colourAt(f, x, y, px)
  return rgbToHex([px[0], px[1], px[2]])
}

/** The effect as a picture; `strip` is the rainbow strip of width 2W (effect 0 only). */
export function drawPreview(ctx: CurtainContext, f: EffectFrame, strip: CanvasImageSource | null): void {
  const { w, h, a } = f
  const px = new Uint8Array(3)
  const fill = (colour: string, x: number, y: number, rw: number, rh: number) => {
    ctx.fillStyle = colour
    ctx.fillRect(x, y, rw, rh)
  }
  switch (f.mode) {
    case CURTAIN_RAINBOW: {
      if (!strip) break
      const offset = Math.floor(a.rainbowPhase * 2 * w)
      ctx.drawImage(strip, -offset, 0, 2 * w, h)
      ctx.drawImage(strip, 2 * w - offset, 0, 2 * w, h)
      return
    }
    case CURTAIN_WAVE: {
      fill('#000000', 0, 0, w, h)
      const colour = rgbToHex(f.first)
      const start = ((f.bandStart % w) + w) % w
      fill(colour, start, 0, Math.min(f.bandWidth, w - start), h)
      if (start + f.bandWidth > w) fill(colour, 0, 0, start + f.bandWidth - w, h)
      return
    }
    case CURTAIN_BLOCKS: {
      fill('#000000', 0, 0, w, h)
      const colour = rgbToHex(f.first)
      for (const top of a.landed) fill(colour, 0, top, w, f.blockHeight)
      if (a.fallingTop >= 0) fill(colour, 0, a.fallingTop, w, f.blockHeight)
      return
    }
    case CURTAIN_WIPE: {
      fill(rgbToHex(f.oldColour), 0, 0, w, h)
      const u = f.progress
      const colour = rgbToHex(f.newColour)
      const step = a.wipeStep % 4
      if (step === 0) fill(colour, 0, 0, w * u, h)
      else if (step === 1) fill(colour, 0, 0, w, h * u)
      else if (step === 2) fill(colour, w * (1 - u), 0, w * u, h)
      else fill(colour, 0, h * (1 - u), w, h * u)
      return
    }
    case CURTAIN_CORNERS: {
      fill(rgbToHex(f.oldColour), 0, 0, w, h)
      // The preview draws the front straight across the diagonal; the LEDs
      // take theirs by distance from the corner.
      const reach = Math.hypot(w, h) * f.progress
      if (reach <= 0) return
      const polygon = cornerFillPolygon(a.cornerStep, w, h, reach)
      if (polygon.length < 3) return
      ctx.fillStyle = rgbToHex(f.newColour)
      ctx.beginPath()
      polygon.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)))
      ctx.closePath()
      ctx.fill()
      return
    }
    case CURTAIN_MUSIC: {
      fill('#000000', 0, 0, w, h)
      if (!f.bars) return
      const col = w / CURTAIN_GRID
      f.bars.forEach((bar, c) => {
        const top = h - bar.level * h * 0.7
        fill(rgbToHex(bar.colour), c * col + 0.1 * col, top, 0.8 * col, h - top)
      })
      return
    }
    case CURTAIN_SCREEN: {
      if (f.screenAverage) {
        fill(rgbToHex(f.screenAverage), 0, 0, w, h)
        return
      }
      if (!f.snapshot) break
      const cw = w / CURTAIN_GRID
      const ch = h / CURTAIN_GRID
      for (let r = 0; r < CURTAIN_GRID; r++) {
        for (let c = 0; c < CURTAIN_GRID; c++) {
          // One pixel larger than the cell, so no seams show between cells.
          fill(hexAt(f, (c + 0.5) * cw, (r + 0.5) * ch, px), c * cw, r * ch, cw + 1, ch + 1)
        }
      }
      return
    }
  }
  fill('#000000', 0, 0, w, h)
}

export function drawGrid(ctx: CurtainContext, w: number, h: number): void {
  ctx.strokeStyle = GRID_LINE_COLOUR
  ctx.lineWidth = 1
  ctx.beginPath()
  for (let k = 0; k <= CURTAIN_GRID; k++) {
    const x = Math.round((k * w) / CURTAIN_GRID) + 0.5
    const y = Math.round((k * h) / CURTAIN_GRID) + 0.5
    ctx.moveTo(x, 0)
    ctx.lineTo(x, h)
    ctx.moveTo(0, y)
    ctx.lineTo(w, y)
  }
  ctx.stroke()
}

export type GroupLook = 'dragged' | 'active' | 'plain'

const LOOKS: Record<GroupLook, { fill: string; line: string; width: number }> = {
  dragged: { fill: 'rgba(0, 192, 255, 0.18)', line: '#00c0ff', width: 3 },
  active: { fill: 'rgba(255, 204, 0, 0.18)', line: '#ffcc00', width: 2 },
  plain: { fill: 'rgba(255, 255, 255, 0.08)', line: '#ffffff', width: 1.5 },
}

/** Drawn under each outline, so a white one still shows over a light picture (a light screen mirrored). */
export const OUTLINE_CASING = 'rgba(0, 0, 0, 0.85)'

export function drawGroup(ctx: CurtainContext, g: GroupRect, look: GroupLook): void {
  const l = LOOKS[look]
  ctx.fillStyle = l.fill
  ctx.fillRect(g.x, g.y, g.w, g.h)
  ctx.strokeStyle = OUTLINE_CASING
  ctx.lineWidth = l.width + 4
  ctx.strokeRect(g.x, g.y, g.w, g.h)
  ctx.strokeStyle = l.line
  ctx.lineWidth = l.width
  ctx.strokeRect(g.x, g.y, g.w, g.h)
  const r = Math.max(8, 0.08 * Math.min(g.w, g.h))
  const cx = g.x + g.w / 2
  const cy = g.y + g.h / 2
  ctx.fillStyle = '#000000'
  ctx.beginPath()
  ctx.arc(cx, cy, r, 0, 2 * Math.PI)
  ctx.fill()
  ctx.fillStyle = '#ffffff'
  ctx.font = `${Math.max(12, 1.2 * r)}px sans-serif`
  ctx.textAlign = 'center'
  ctx.textBaseline = 'middle'
  ctx.fillText(String(g.port + 1), cx, cy)
}
