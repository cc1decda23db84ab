import { describe, expect, it } from 'vitest'
import {
  composeUntil,
  GIF_MAX_FRAME_PIXELS,
  GIF_MAX_FRAMES,
  GIF_MAX_TOTAL_PIXELS,
  KeptFrames,
  planGif,
  scanGif,
  type GifLayout,
} from './gifBudget'

const u16 = (v: number) => [v & 0xff, v >> 8]

interface FrameSpec {
  rect: [number, number, number, number]
  /** Bytes of compressed data, written as sub-blocks of at most 255. */
  data?: number
  localTable?: boolean
  control?: boolean
}

/** A GIF's bytes, block by block: 2-colour global table, frames, trailer. */
function gifBytes(screen: [number, number], frames: FrameSpec[], trailer = true): Uint8Array {
  const out = [...'GIF89a'].map((c) => c.charCodeAt(0))
  out.push(...u16(screen[0]), ...u16(screen[1]), 0x80, 0, 0, 0, 0, 0, 255, 255, 255)
  for (const f of frames) {
    if (f.control !== false) out.push(0x21, 0xf9, 4, 0, 10, 0, 0, 0)
    out.push(0x2c, ...f.rect.flatMap(u16), f.localTable ? 0x81 : 0)
    if (f.localTable) out.push(...new Array<number>(12).fill(7))
    out.push(2)
    let left = f.data ?? 3
    while (left > 0) {
      const n = Math.min(255, left)
      out.push(n, ...new Array<number>(n).fill(0x2c))
      left -= n
    }
    out.push(0)
  }
  if (trailer) out.push(0x3b)
  return new Uint8Array(out)
}

const layout = (width: number, height: number, frames: [number, number][]): GifLayout => ({
  width,
  height,
  frames: frames.map(([w, h]) => ({ left: 0, top: 0, width: w, height: h })),
  complete: true,
})

describe('GIF layout without decoding', () => {
  it('reads the screen and each frame, stepping over tables, extensions and data', () => {
    // Data blocks full of 0x2c and 0x21 bytes: only the block lengths count.
    const bytes = gifBytes([640, 480], [
      { rect: [0, 0, 640, 480], data: 600 },
      { rect: [10, 20, 30, 40], localTable: true, control: false },
    ])
    expect(scanGif(bytes)).toEqual({
      width: 640,
      height: 480,
      frames: [
        { left: 0, top: 0, width: 640, height: 480 },
        { left: 10, top: 20, width: 30, height: 40 },
      ],
      complete: true,
    })
  })

  it.each([
    // From the end: the trailer, then the second frame's 61 bytes (control
    // block 8, descriptor 10, code size 1, one block of 1 + 40, terminator 1).
    ['cut inside the second frame', 1 + 31, 2],
    ['cut inside the second descriptor', 1 + 48, 1],
    ['cut inside the first frame', 1 + 61 + 20, 1],
  ])('a file %s keeps the frames begun', (_what, cutFromEnd, frames) => {
    const bytes = gifBytes([8, 8], [{ rect: [0, 0, 8, 8], data: 40 }, { rect: [0, 0, 8, 8], data: 40 }])
    const got = scanGif(bytes.subarray(0, bytes.length - cutFromEnd))
    expect(got?.frames.length).toBe(frames)
    expect(got?.complete).toBe(false)
  })

  it('stops at a block it does not know, and after one frame past the limit', () => {
    const bytes = gifBytes([8, 8], [{ rect: [0, 0, 8, 8] }], false)
    const damaged = new Uint8Array([...bytes, 0x99, 0x2c, 0, 0])
    expect(scanGif(damaged)).toMatchObject({ complete: false, frames: [{ width: 8 }] })
    const many = gifBytes([8, 8], Array.from({ length: 10 }, () => ({ rect: [0, 0, 1, 1] as FrameSpec['rect'] })))
    expect(scanGif(many, 3)?.frames.length).toBe(4)
  })

  it.each([
    ['a PNG', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0, 0, 0])],
    ['a header cut short', new TextEncoder().encode('GIF89a\x01\x00')],
  ])('%s is no GIF', (_what, bytes) => {
    expect(scanGif(bytes)).toBeNull()
  })
})

describe('which GIFs the page animates', () => {
  const side = Math.floor(Math.sqrt(GIF_MAX_FRAME_PIXELS))
  it.each([
    ['a theme GIF', layout(640, 480, Array(100).fill([640, 480])), { animate: true, totalPixels: 100 * 640 * 480 }],
    ['small frames on a 1080p screen', layout(1920, 1080, [[1920, 1080], [10, 10]]), { animate: true, totalPixels: 1920 * 1080 + 100 }],
    ['no frames', layout(640, 480, []), { animate: false, reason: 'empty' }],
    ['the bomb: 120 frames of 7000 x 7000', layout(7000, 7000, Array(120).fill([7000, 7000])), { animate: false, reason: 'screen' }],
    ['a small screen with one huge frame', layout(100, 100, [[10, 10], [7000, 7000]]), { animate: false, reason: 'frame' }],
    ['a frame just over the limit', layout(side, side, [[side + 1, side]]), { animate: false, reason: 'frame' }],
    ['too many frames', layout(1, 1, Array(GIF_MAX_FRAMES + 1).fill([1, 1])), { animate: false, reason: 'frames' }],
    [
      'frames × area past the limit',
      layout(1024, 1024, Array(GIF_MAX_TOTAL_PIXELS / (1024 * 1024) + 1).fill([1024, 1024])),
      { animate: false, reason: 'total' },
    ],
    [
      'frames × area at the limit',
      layout(1024, 1024, Array(GIF_MAX_TOTAL_PIXELS / (1024 * 1024)).fill([1024, 1024])),
      { animate: true, totalPixels: GIF_MAX_TOTAL_PIXELS },
    ],
  ])('%s', (_what, l, plan) => {
    expect(planGif(l)).toEqual(plan)
  })

  it('the bomb is told from its bytes alone', () => {
    const frames = Array.from({ length: 120 }, () => ({ rect: [0, 0, 7000, 7000] as FrameSpec['rect'], data: 36_000 }))
    const bytes = gifBytes([7000, 7000], frames)
    expect(planGif(scanGif(bytes))).toEqual({ animate: false, reason: 'screen' })
    expect(planGif(null)).toEqual({ animate: false, reason: 'empty' })
  })
})

describe('decoded frames kept', () => {
  it('keeps frames in the order offered while they fit, and no more', () => {
    const kept = new KeptFrames<string>(100)
    const offers: [number, number, boolean][] = [
      [0, 40, true],
      [1, 50, true],
      [2, 20, false],
      [3, 10, true],
      [1, 50, true], // kept already: no second charge
      [4, 1, false],
    ]
    for (const [i, bytes, keptNow] of offers) expect(kept.offer(i, `f${i}`, bytes)).toBe(keptNow)
    expect(kept.usedBytes).toBe(100)
    expect([0, 1, 2, 3, 4].map((i) => kept.get(i))).toEqual(['f0', 'f1', undefined, 'f3', undefined])
    kept.clear()
    expect(kept.usedBytes).toBe(0)
    expect(kept.offer(2, 'f2', 100)).toBe(true)
  })
})

describe('catching up on frames', () => {
  const costs = (list: number[]) => (k: number) => list[k] ?? 0
  it.each([
    ['the next frame whatever it costs', -1, 0, [500], 100, 0],
    ['on while within the budget', 0, 5, [0, 30, 30, 30, 30, 30], 100, 3],
    ['kept frames cost nothing', 0, 5, [0, 0, 0, 0, 60, 60], 100, 4],
    ['to the target when all is cheap', 2, 9, [], 100, 9],
    ['one step when the next frame is over budget', 0, 3, [0, 150, 10, 10], 100, 1],
    ['nothing to do at the target', 4, 4, [], 100, 4],
  ])('%s', (_what, composed, target, list, budget, last) => {
    expect(composeUntil(composed, target, costs(list), budget)).toBe(last)
  })
})
