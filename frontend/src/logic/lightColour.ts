// Colours of the lighting controller: CSS texts to the R, G, B bytes the
// controller takes, hue maths for the hue ring, and HSL for the music bars.
import { colord, extend } from 'colord'
import namesPlugin from 'colord/plugins/names'

extend([namesPlugin])

export type Rgb = [number, number, number]

export const BLACK: Readonly<Rgb> = [0, 0, 0]

const hex2 = (n: number) => n.toString(16).padStart(2, '0')

export function rgbToHex([r, g, b]: Readonly<Rgb>): string {
  return `#${hex2(r)}${hex2(g)}${hex2(b)}`
}

// Effects look up the same few colours thousands of times a second.
const cache = new Map<string, Readonly<Rgb>>()
const CACHE_MAX = 256

/** Any CSS colour as bytes; unreadable or missing colours are black. */
export function colourBytes(css: unknown): Readonly<Rgb> {
  if (typeof css !== 'string') return BLACK
  const hit = cache.get(css)
  if (hit) return hit
  let rgb: Rgb = [0, 0, 0]
  const m = /^#([0-9a-f]{6})$/i.exec(css.trim())
  if (m) {
    const v = parseInt(m[1], 16)
    rgb = [(v >> 16) & 255, (v >> 8) & 255, v & 255]
  } else {
    const c = colord(css.trim())
    if (c.isValid()) {
      const { r, g, b } = c.toRgb()
      rgb = [r, g, b]
    }
  }
  if (cache.size >= CACHE_MAX) cache.clear()
  cache.set(css, rgb)
  return rgb
}

/** "#rrggbb" of any CSS colour, or null when it cannot be read. */
export function normaliseHex(css: unknown): string | null {
  if (typeof css !== 'string' || css.trim() === '') return null
  const c = colord(css.trim())
  return c.isValid() ? rgbToHex(colourBytes(c.toHex().slice(0, 7))) : null
}

/** The colour of a hue (degrees) at full saturation and value. */
export function hueToHex(hue: number): string {
  const { r, g, b } = colord({ h: ((hue % 360) + 360) % 360, s: 100, v: 100 }).toRgb()
  return rgbToHex([r, g, b])
}

/** The hue (0 to 359, whole degrees) of a colour; grey and black give 0. */
export function hexToHue(css: string): number {
  const c = colord(css)
  return c.isValid() ? Math.round(c.toHsv().h) % 360 : 0
}

/** HSL (degrees, percent, percent) as bytes. */
export function hslBytes(h: number, s: number, l: number): Rgb {
  const sat = s / 100
  const light = l / 100
  const a = sat * Math.min(light, 1 - light)
  const f = (n: number) => {
    const k = (n + h / 30) % 12
    return Math.round(255 * (light - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))))
  }
  return [f(0), f(8), f(4)]
}

/** The hue under a pointer at (dx, dy) from a hue ring's centre: 0 at the top, growing clockwise. */
export function pointerHue(dx: number, dy: number): number {
  return Math.round((Math.atan2(dy, dx) * 180) / Math.PI + 450) % 360
}
