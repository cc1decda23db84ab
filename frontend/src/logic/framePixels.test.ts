import { describe, expect, it } from 'vitest'
import { frameToRgba, type FramePlanes } from './framePixels'

// A 3 x 2 frame (odd width: the chroma planes are 2 x 1) with one colour
// throughout, in the planar layouts, rows padded to a stride of 4 (2 for chroma).
function yuvFrame(format: 'I420' | 'NV12', [y, u, v]: number[], extra: Partial<FramePlanes> = {}): FramePlanes {
  const luma = new Array(8).fill(y)
  if (format === 'I420') {
    return {
      format,
      width: 3,
      height: 2,
      data: Uint8Array.from([...luma, u, u, v, v]),
      layout: [
        { offset: 0, stride: 4 },
        { offset: 8, stride: 2 },
        { offset: 10, stride: 2 },
      ],
      ...extra,
    }
  }
  return {
    format,
    width: 3,
    height: 2,
    data: Uint8Array.from([...luma, u, v, u, v]),
    layout: [
      { offset: 0, stride: 4 },
      { offset: 8, stride: 4 },
    ],
    ...extra,
  }
}

const pixel = (f: FramePlanes, step = 1) => {
  const r = frameToRgba(f, step)
  return r && { size: [r.width, r.height], first: [...r.data.slice(0, 4)], last: [...r.data.slice(-4)] }
}

describe('a frame turned into RGBA pixels', () => {
  it.each([
    // Limited-range BT.601 (the matrix of standard-definition clips) and BT.709.
    ['I420 black', yuvFrame('I420', [16, 128, 128]), [0, 0, 0, 255]],
    ['I420 white', yuvFrame('I420', [235, 128, 128]), [255, 255, 255, 255]],
    ['I420 red, BT.601', yuvFrame('I420', [81, 90, 240]), [255, 0, 0, 255]],
    ['NV12 red, BT.601', yuvFrame('NV12', [81, 90, 240]), [255, 0, 0, 255]],
    ['I420 red, BT.709', yuvFrame('I420', [63, 102, 240], { matrix: 'bt709' }), [255, 0, 0, 255]],
    ['I420 grey, full range', yuvFrame('I420', [128, 128, 128], { fullRange: true }), [128, 128, 128, 255]],
  ])('%s', (_name, frame, rgba) => {
    const p = pixel(frame)!
    expect(p.size).toEqual([3, 2])
    for (const px of [p.first, p.last]) px.forEach((c, i) => expect(Math.abs(c - rgba[i])).toBeLessThanOrEqual(2))
  })

  it('reads BGR layouts in their order, and thins by the step', () => {
    const bgra: FramePlanes = {
      format: 'BGRX',
      width: 4,
      height: 2,
      data: Uint8Array.from([
        ...[10, 20, 30, 0, 1, 1, 1, 0, 40, 50, 60, 0, 2, 2, 2, 0],
        ...[9, 9, 9, 0, 9, 9, 9, 0, 9, 9, 9, 0, 9, 9, 9, 0],
      ]),
      layout: [{ offset: 0, stride: 16 }],
    }
    const r = frameToRgba(bgra, 2)!
    expect([r.width, r.height]).toEqual([2, 1])
    expect([...r.data]).toEqual([30, 20, 10, 255, 60, 50, 40, 255])
  })

  it('refuses what it cannot read rather than reading past the planes', () => {
    const short = yuvFrame('I420', [16, 128, 128])
    expect(frameToRgba({ ...short, data: short.data.slice(0, 11) })).toBeNull()
    expect(frameToRgba({ ...short, layout: short.layout.slice(0, 2) })).toBeNull()
    expect(frameToRgba({ ...short, format: 'I422' })).toBeNull()
    expect(frameToRgba({ ...short, format: null })).toBeNull()
    expect(frameToRgba({ ...short, width: 0 })).toBeNull()
  })
})
