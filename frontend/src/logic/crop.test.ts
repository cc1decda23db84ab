// The crop model shared by every background drawing and the crop editor.
import { describe, expect, it } from 'vitest'
import {
  coverDrawRect,
  cropCursor,
  cropEditorLayout,
  cropPressAt,
  cropKey,
  cropLimits,
  cropToSourceRect,
  hostToSource,
  isIdentityCrop,
  moveCrop,
  normalizeCrop,
  resizeCropByCorner,
  rotatedFrame,
  sourceRectToCrop,
  sourceRectToHost,
} from './crop'

const F = { width: 640, height: 480 }
const WIDE = { width: 1920, height: 1080 }
const SQUARE = { width: 1000, height: 1000 }

describe('crop', () => {
  it.each([
    [undefined, { scale: 1, offsetX: 0, offsetY: 0 }],
    [[1, 2], { scale: 1, offsetX: 0, offsetY: 0 }],
    [{ scale: 9, offsetX: -4, offsetY: 'x' }, { scale: 3, offsetX: -1, offsetY: 0 }],
    [{ scale: 0, offsetX: 0.25, offsetY: Number.NaN }, { scale: 0.01, offsetX: 0.25, offsetY: 0 }],
  ])('normalizeCrop(%j)', (raw, expected) => {
    expect(normalizeCrop(raw)).toEqual(expected)
  })

  it('knows the identity and writes the key', () => {
    expect(isIdentityCrop(normalizeCrop({}))).toBe(true)
    expect(isIdentityCrop({ scale: 1, offsetX: 0.1, offsetY: 0 })).toBe(false)
    expect(cropKey({ scale: 1.5, offsetX: -1, offsetY: 0 })).toBe('1.5:-1:0')
    expect(rotatedFrame(F, 90)).toEqual({ width: 480, height: 640 })
    expect(rotatedFrame(F, 180)).toEqual(F)
  })

  it('a wide source in a 640 x 480 frame: cover shows a 1440 x 1080 window, offset 1 the left edge', () => {
    const r = cropToSourceRect(F, WIDE, { scale: 1, offsetX: 0, offsetY: 0 })
    expect(r.width).toBeCloseTo(1440)
    expect(r.height).toBeCloseTo(1080)
    expect(r.x).toBeCloseTo(240)
    expect(cropToSourceRect(F, WIDE, { scale: 1, offsetX: 1, offsetY: 0 }).x).toBeCloseTo(0)
    expect(cropToSourceRect(F, WIDE, { scale: 1, offsetX: -1, offsetY: 0 }).x).toBeCloseTo(480)
    // drawn: 853.3 x 480, the left edge at x 0
    const d = coverDrawRect(F, WIDE, { scale: 1, offsetX: 1, offsetY: 0 })
    expect(d.x).toBeCloseTo(0)
    expect(d.width).toBeCloseTo(853.33, 1)
    expect(d.y).toBeCloseTo(0)
    // zoomed out: bars, centred on both axes whatever the offsets
    const out = coverDrawRect(F, WIDE, { scale: 0.5, offsetX: 1, offsetY: 1 })
    expect(out.width).toBeCloseTo(426.67, 1)
    expect(out.x).toBeCloseTo((640 - 426.67) / 2, 1)
  })

  it('a square source: the smallest scale shows it whole with bars, and no further', () => {
    const lim = cropLimits(F, SQUARE)
    expect(lim.scaleMin).toBeCloseTo(0.75)
    const huge = sourceRectToCrop(F, SQUARE, { x: -5000, y: -5000, width: 20000, height: 15000 })
    expect(huge.scale).toBeCloseTo(0.75)
    expect(huge.offsetX).toBe(0)
    expect(huge.offsetY).toBe(0)
  })

  it('round-trips crops through source rectangles', () => {
    for (const crop of [
      { scale: 1, offsetX: 0.3, offsetY: 0 },
      { scale: 2, offsetX: -0.5, offsetY: 0.7 },
      { scale: 3, offsetX: 1, offsetY: -1 },
    ]) {
      const back = sourceRectToCrop(F, WIDE, cropToSourceRect(F, WIDE, crop))
      expect(back.scale).toBeCloseTo(crop.scale)
      expect(back.offsetX).toBeCloseTo(crop.offsetX)
      expect(back.offsetY).toBeCloseTo(crop.offsetY)
    }
  })

  it('moving stops at the source edge, and stays centred where nothing overflows', () => {
    const left = moveCrop(F, WIDE, { scale: 1, offsetX: 0, offsetY: 0 }, -10000, 0)
    expect(left.offsetX).toBeCloseTo(1)
    expect(left.offsetY).toBe(0)
    const zoomed = moveCrop(F, WIDE, { scale: 2, offsetX: 0, offsetY: 0 }, 5000, 5000)
    expect(zoomed.offsetX).toBeCloseTo(-1)
    expect(zoomed.offsetY).toBeCloseTo(-1)
    const small = moveCrop(F, SQUARE, { scale: 0.8, offsetX: 0, offsetY: 0 }, 300, 0)
    expect(small.offsetX).toBe(0)
  })

  it('dragging the top-left corner shrinks around the bottom-right one, never below scale 3', () => {
    const start = cropToSourceRect(F, WIDE, { scale: 1, offsetX: 0, offsetY: 0 })
    const half = resizeCropByCorner(F, WIDE, start, 'tl', { x: start.x + 720, y: start.y + 540 })
    expect(half.scale).toBeCloseTo(2)
    const r = cropToSourceRect(F, WIDE, half)
    expect(r.x + r.width).toBeCloseTo(start.x + start.width)
    expect(r.y + r.height).toBeCloseTo(start.y + start.height)
    const tiny = resizeCropByCorner(F, WIDE, start, 'tl', { x: start.x + start.width, y: start.y + start.height })
    expect(tiny.scale).toBeCloseTo(3)
    const grown = resizeCropByCorner(F, WIDE, start, 'br', { x: start.x + 2000, y: start.y + 2000 })
    expect(grown.scale).toBeLessThan(1)
  })

  it('lays the editor out: a frame-shaped stage and the source fitted inside it', () => {
    const layout = cropEditorLayout({ width: 816, height: 416 }, F, WIDE)
    expect(layout.stage.x).toBeCloseTo(141.333)
    expect(layout.stage.y).toBe(8)
    expect(layout.stage.width).toBeCloseTo(533.333)
    expect(layout.stage.height).toBeCloseTo(400)
    expect(layout.scale).toBeCloseTo(533.333 / 1920)
    expect(layout.image.height).toBeCloseTo(300)
    const p = hostToSource(layout, layout.image.x, layout.image.y + layout.image.height)
    expect(p.x).toBeCloseTo(0)
    expect(p.y).toBeCloseTo(1080)
    const same = cropEditorLayout({ width: 656, height: 496 }, F, { width: 1280, height: 960 })
    expect(same.image).toEqual(same.stage)
  })

  it.each([
    // corner, pointer relative to the start window, which corner stays
    ['tr', { x: 0.5, y: 0.5 }, 'bl'],
    ['bl', { x: 0.5, y: 0.5 }, 'tr'],
  ] as const)('dragging the %s corner to the middle halves the window around the opposite one', (corner, at, fixed) => {
    const start = cropToSourceRect(F, WIDE, { scale: 1, offsetX: 0, offsetY: 0 })
    const crop = resizeCropByCorner(F, WIDE, start, corner, { x: start.x + at.x * start.width, y: start.y + at.y * start.height })
    expect(crop.scale).toBeCloseTo(2)
    const r = cropToSourceRect(F, WIDE, crop)
    const point = (q: typeof r, c: string) => [c[1] === 'l' ? q.x : q.x + q.width, c[0] === 't' ? q.y : q.y + q.height]
    point(r, fixed).forEach((v, i) => expect(v).toBeCloseTo(point(start, fixed)[i]))
  })

  it('a press within 14 px of a corner (on each axis) resizes, inside moves, outside does nothing', () => {
    const layout = cropEditorLayout({ width: 816, height: 416 }, F, WIDE)
    const win = sourceRectToHost(layout, cropToSourceRect(F, WIDE, { scale: 2, offsetX: 0, offsetY: 0 }))
    expect(win.width).toBeCloseTo(200)
    const cases: [number, number, ReturnType<typeof cropPressAt>, string][] = [
      [win.x - 13, win.y + 13, { kind: 'resize', corner: 'tl' }, 'nwse-resize'],
      [win.x + win.width + 14, win.y + win.height, { kind: 'resize', corner: 'br' }, 'nwse-resize'],
      [win.x + win.width, win.y - 10, { kind: 'resize', corner: 'tr' }, 'nwse-resize'],
      [win.x + 15, win.y + win.height + 15, null, 'default'],
      [win.x + 40, win.y + 40, { kind: 'move' }, 'grab'],
      [win.x - 20, win.y + 40, null, 'default'],
    ]
    for (const [x, y, press, cursor] of cases) {
      expect(cropPressAt(win, x, y)).toEqual(press)
      expect(cropCursor(press, null)).toBe(cursor)
    }
    expect(cropCursor(null, { kind: 'move' })).toBe('grabbing')
    expect(cropCursor({ kind: 'move' }, { kind: 'resize', corner: 'tl' })).toBe('nwse-resize')
  })
})
