import { describe, expect, it } from 'vitest'
import {
  advanceAnimation,
  colourAt,
  cornerDistance,
  cornerFillPolygon,
  createAnimation,
  CURTAIN_MAX_CATCH_UP_STEPS,
  CURTAIN_TICK_MS,
  effectFrame,
  speedStep,
  stepEffect,
  wipeColours,
  type CurtainAnimation,
  type EffectSettings,
  type ScreenSnapshot,
} from './curtainEffects'

function at(a: Partial<CurtainAnimation>, s: Partial<EffectSettings> & { mode: number }, x: number, y: number) {
  const anim = { ...createAnimation(), ...a }
  const out = [0, 0, 0]
  colourAt(effectFrame(anim, { colours: [], spectrum: [], snapshot: null, ...s }), x, y, out)
  return out
}

const RED = [255, 0, 0]
const GREEN = [0, 255, 0]
const BLUE = [0, 0, 255]
const BLACK = [0, 0, 0]
const QUAD: ScreenSnapshot = { rows: 2, cols: 2, colors: [RED, GREEN, BLUE, [255, 255, 255]] }

describe('curtain speed', () => {
  it.each([
    [1, 0.675],
    [2, 2.428125],
    [3, 4.18125],
    [4, 5.934375],
    [5, 7.6875],
    // A fresh configuration (speed unset) moves as level 3, which the slider shows.
    [undefined, 4.18125],
    [9, 7.6875],
  ])('level %s moves %f pixels a step', (level, px) => {
    expect(speedStep(level)).toBeCloseTo(px, 10)
  })

  it('steps come every 62.5 ms of the clock, at most a second of them after a pause', () => {
    const a = { ...createAnimation(), running: 0, steppedAt: 1000 }
    expect(advanceAnimation(a, 1000 + CURTAIN_TICK_MS - 1, 1, undefined)).toBe(0)
    expect(advanceAnimation(a, 1000 + 3 * CURTAIN_TICK_MS + 10, 1, undefined)).toBe(3)
    expect(a.rainbowPhase).toBeCloseTo((3 * 0.675) / 640, 12)
    expect(a.steppedAt).toBe(1000 + 3 * CURTAIN_TICK_MS)
    expect(advanceAnimation(a, 60_000, 1, undefined)).toBe(CURTAIN_MAX_CATCH_UP_STEPS)
    expect(a.steppedAt).toBe(60_000)
    // Music and screen sync take no steps.
    expect(advanceAnimation({ ...a, running: 5 }, 90_000, 1, undefined)).toBe(0)
  })

  it('the wipe advances its step when its progress reaches 1; the corner fill along the diagonal', () => {
    const a = { ...createAnimation(), wipeProgress: 0.999 }
    stepEffect(a, 3, 5)
    expect([a.wipeStep, a.wipeProgress]).toEqual([1, 0])
    const c = { ...createAnimation(), cornerProgress: 0 }
    stepEffect(c, 4, 5)
    expect(c.cornerProgress).toBeCloseTo(7.6875 / (640 * Math.SQRT2), 12)
  })

  it('a block falls to the landing line, lands, and the stack empties when full', () => {
    // Height level 7: blocks of 179.2 px, three fit in 640.
    const a = { ...createAnimation(), fallingTop: -1 }
    const landings: number[][] = []
    for (let i = 0; i < 400 && landings.length < 4; i++) {
      const before = a.landed.length
      stepEffect(a, 2, 5, 7)
      if (a.landed.length !== before || (before > 0 && a.landed.length === 0)) landings.push([...a.landed])
    }
    const rounded = landings.map((l) => l.map((v) => +v.toFixed(1)))
    expect(rounded.slice(0, 3)).toEqual([[460.8], [460.8, 281.6], []])
  })
})

describe('curtain colours at chosen points', () => {
  it.each([
    ['rainbow at the left edge', { rainbowPhase: 0 }, { mode: 0 }, [0, 100], [128, 238, 17]],
    ['rainbow a quarter along', { rainbowPhase: 0 }, { mode: 0 }, [320, 100], [255, 64, 64]],
    ['rainbow moved by its phase', { rainbowPhase: 0.25 }, { mode: 0 }, [0, 500], [255, 64, 64]],
    ['wave inside the band', { wavePhase: 0.5 }, { mode: 1 }, [300, 10], RED],
    ['wave outside the band', { wavePhase: 0.5 }, { mode: 1 }, [200, 10], BLACK],
    ['wave band wraps round the right edge', { wavePhase: 0 }, { mode: 1, colours: ['#00ff00'] }, [630, 10], GREEN],
    ['wave at width 1 is one column wide', { wavePhase: 0.5 }, { mode: 1, widthLevel: 1 }, [340, 10], BLACK],
    ['blocks: the falling block', { fallingTop: 100, landed: [588.8] }, { mode: 2 }, [5, 110], RED],
    ['blocks: under the falling block', { fallingTop: 100, landed: [588.8] }, { mode: 2 }, [5, 160], BLACK],
    ['blocks: a landed block', { fallingTop: 100, landed: [588.8] }, { mode: 2, colours: ['#0000ff'] }, [5, 600], BLUE],
    ['wipe step 1 halfway: new above', { wipeStep: 1, wipeProgress: 0.5 }, { mode: 3 }, [10, 100], GREEN],
    ['wipe step 1 halfway: old below', { wipeStep: 1, wipeProgress: 0.5 }, { mode: 3 }, [10, 400], RED],
    // One colour of its own: it comes first, then red, green, blue.
    ['wipe step 0 with one colour', { wipeStep: 0, wipeProgress: 0.5 }, { mode: 3, colours: ['#123456'] }, [10, 10], [0x12, 0x34, 0x56]],
    ['wipe step 0, old side', { wipeStep: 0, wipeProgress: 0.5 }, { mode: 3, colours: ['#123456'] }, [600, 10], BLUE],
    ['corners from the bottom right: near', { cornerStep: 2, cornerProgress: 0.5 }, { mode: 4 }, [639, 639], BLUE],
    ['corners from the bottom right: far', { cornerStep: 2, cornerProgress: 0.5 }, { mode: 4 }, [0, 0], GREEN],
    ['corners from the top left', { cornerStep: 0, cornerProgress: 0.1 }, { mode: 4 }, [10, 10], RED],
    // The LEDs take the distance from the corner.
    ['corners: along the top edge, beyond the reach from the corner', { cornerStep: 0, cornerProgress: 0.5 }, { mode: 4 }, [600, 5], [255, 255, 0]],
    ['corners: on the diagonal, beyond the front', { cornerStep: 0, cornerProgress: 0.5 }, { mode: 4 }, [330, 330], [255, 255, 0]],
    ['music: a full bar is lit low down', {}, { mode: 5, spectrum: [0, 1] }, [630, 300], [249, 210, 134]],
    ['music: above the bar is black', {}, { mode: 5, spectrum: [0, 1] }, [630, 100], BLACK],
    ['music: a silent column is black', {}, { mode: 5, spectrum: [0, 1] }, [5, 639], BLACK],
    ['music with the spectrum empty is black', {}, { mode: 5, spectrum: [] }, [630, 639], BLACK],
    ['music with silence is black', {}, { mode: 5, spectrum: [0, 0, 0] }, [630, 639], BLACK],
    ['screen average', {}, { mode: 6, snapshot: QUAD, screenMode: 'average' as const }, [5, 5], [128, 128, 128]],
    ['screen full: top right cell', {}, { mode: 6, snapshot: QUAD, screenMode: 'fullscreen' as const }, [600, 10], GREEN],
    ['screen full: bottom left cell', {}, { mode: 6, snapshot: QUAD, screenMode: 'fullscreen' as const }, [10, 600], BLUE],
    ['screen full: a missing cell', {}, { mode: 6, snapshot: { rows: 2, cols: 2, colors: [RED] }, screenMode: 'fullscreen' as const }, [600, 600], BLACK],
    ['screen without a snapshot', {}, { mode: 6, snapshot: null }, [5, 5], BLACK],
    ['an unknown effect', {}, { mode: 9 }, [5, 5], BLACK],
  ])('%s', (_name, anim, settings, [x, y], rgb) => {
    expect(at(anim, settings, x, y)).toEqual(rgb)
  })

  it('wipe and corner colours: the effect’s own first, then red, green, blue, yellow', () => {
    expect(wipeColours([])).toEqual(['#FF0000', '#00FF00', '#0000FF', '#FFFF00'])
    expect(wipeColours(['#111111', '#222222'])).toEqual(['#111111', '#222222', '#FF0000', '#00FF00'])
  })
})

describe('the corner fill preview: a straight front across the diagonal', () => {
  // Even-odd ray casting: is (x, y) inside the polygon?
  const inside = (poly: Array<[number, number]>, x: number, y: number) => {
    let hit = false
    for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
      const [xi, yi] = poly[i]
      const [xj, yj] = poly[j]
      if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit
    }
    return hit
  }
  it.each([0, 1, 2, 3])('step %i: the preview polygon covers exactly the points in reach along the diagonal', (step) => {
    for (const [w, h] of [
      [640, 640],
      [640, 400],
    ]) {
      for (const u of [0.2, 0.5, 0.8]) {
        const reach = Math.hypot(w, h) * u
        const poly = cornerFillPolygon(step, w, h, reach)
        for (let x = 5; x < w; x += 20) {
          for (let y = 5; y < h; y += 20) {
            const d = cornerDistance(step, w, h, x, y) - reach
            if (Math.abs(d) < 1) continue
            expect(inside(poly, x, y), `${w}x${h} u=${u} (${x}, ${y})`).toBe(d < 0)
          }
        }
      }
    }
  })
  it('reaches the far corner at the end, and nothing at the start', () => {
    expect(cornerDistance(0, 640, 640, 640, 640)).toBeCloseTo(Math.hypot(640, 640), 9)
    expect(cornerDistance(2, 640, 640, 0, 0)).toBeCloseTo(Math.hypot(640, 640), 9)
    expect(cornerFillPolygon(1, 640, 640, 0).length).toBeLessThan(3)
  })
})
