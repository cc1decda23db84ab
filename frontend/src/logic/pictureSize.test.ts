import { describe, expect, it } from 'vitest'
import { pictureSize, shrinkFactor, shrunk } from './pictureSize'

const bytes = (...parts: number[][]) => new Uint8Array(parts.flat())
const be16 = (n: number) => [n >> 8, n & 255]
const be32 = (n: number) => [n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255]

const png = (w: number, h: number) => bytes([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10], be32(13), [0x49, 0x48, 0x44, 0x52], be32(w), be32(h), [8, 2, 0, 0, 0])
const gif = (w: number, h: number) => bytes([...'GIF89a'].map((c) => c.charCodeAt(0)), [w & 255, w >> 8, h & 255, h >> 8, 0, 0, 0])
// A JPEG's head: a JFIF segment, a table, padding, then the frame header.
const jpeg = (w: number, h: number, sof = 0xc0) =>
  bytes([0xff, 0xd8], [0xff, 0xe0], be16(16), Array(14).fill(0), [0xff, 0xc4], be16(5), [0, 0, 0], [0xff, 0xff, sof], be16(17), [8], be16(h), be16(w), Array(12).fill(0))

describe('picture sizes from headers', () => {
  it.each([
    ['PNG', png(10000, 7500), { width: 10000, height: 7500 }],
    ['GIF', gif(320, 240), { width: 320, height: 240 }],
    ['baseline JPEG after other segments and padding', jpeg(4032, 3024), { width: 4032, height: 3024 }],
    ['progressive JPEG', jpeg(800, 600, 0xc2), { width: 800, height: 600 }],
    ['JPEG whose scan comes before any frame', bytes([0xff, 0xd8, 0xff, 0xda], be16(8), Array(12).fill(0)), null],
    ['truncated PNG', png(10, 10).slice(0, 20), null],
    ['PNG of zero width', png(0, 10), null],
    ['not a picture', bytes(Array(32).fill(7)), null],
  ])('%s', (_, b, want) => {
    expect(pictureSize(b)).toEqual(want)
  })

  it('shrinks only what is over a limit, keeping the shape', () => {
    const huge = { width: 10000, height: 7500 }
    expect(shrunk(huge, shrinkFactor(huge, { short: 1600, long: 4096 }))).toEqual({ width: 2133, height: 1600 })
    const panorama = { width: 20000, height: 1000 }
    expect(shrunk(panorama, shrinkFactor(panorama, { short: 1600, long: 4096 }))).toEqual({ width: 4096, height: 205 })
    expect(shrinkFactor({ width: 200, height: 100 }, { long: 200 })).toBe(1)
    expect(shrunk({ width: 1600, height: 1200 }, shrinkFactor({ width: 1600, height: 1200 }, { long: 200 }))).toEqual({ width: 200, height: 150 })
  })
})
