import { describe, expect, it } from 'vitest'
import { boxHeaderAt, movieFile, MOVIE_HEAD_BYTES, readMovieBoxes, type ReadRange } from './mp4Boxes'

/** A box: its header (8 bytes, or 16 with a 64-bit size) and `body` bytes of `fill`. */
interface Box {
  type: string
  body: number
  fill?: number
  large?: boolean
  /** Written size 0: runs to the end of the file. */
  toEnd?: boolean
}

/**
 * A file of boxes that is never held whole (its media data may be hundreds
 * of megabytes): reads are made up from the layout, and counted.
 */
function virtualFile(boxes: Box[], cut = Infinity) {
  const parts: { start: number; header: Uint8Array; size: number; fill: number }[] = []
  let at = 0
  for (const b of boxes) {
    const headerSize = b.large ? 16 : 8
    const size = headerSize + b.body
    const header = new Uint8Array(headerSize)
    const v = new DataView(header.buffer)
    v.setUint32(0, b.toEnd ? 0 : b.large ? 1 : size)
    for (let i = 0; i < 4; i++) header[4 + i] = b.type.charCodeAt(i)
    if (b.large) {
      v.setUint32(8, Math.floor(size / 2 ** 32))
      v.setUint32(12, size % 2 ** 32)
    }
    parts.push({ start: at, header, size: Math.max(size, headerSize), fill: b.fill ?? 0 })
    at += Math.max(size, headerSize)
  }
  const length = Math.min(at, cut)
  const reads: [number, number][] = []
  const read: ReadRange = async (start, want) => {
    reads.push([start, want])
    const n = Math.max(0, Math.min(want, length - start))
    const out = new Uint8Array(n)
    for (const p of parts) {
      for (let i = Math.max(start, p.start); i < Math.min(start + n, p.start + p.size); i++) {
        const k = i - p.start
        out[i - start] = k < p.header.length ? p.header[k] : p.fill
      }
    }
    return out
  }
  let bytesRead = 0
  const counted: ReadRange = async (start, want) => {
    const out = await read(start, want)
    bytesRead += out.length
    return out
  }
  return { read: counted, reads, bytesRead: () => bytesRead }
}

const MB = 1024 * 1024

describe('finding the movie box', () => {
  it.each([
    ['at the start, as a converted clip has it', [{ type: 'ftyp', body: 20 }, { type: 'moov', body: 14000, fill: 7 }, { type: 'mdat', body: 13 * MB }], 1],
    ['at the end, after 95 MB of media data', [{ type: 'ftyp', body: 20 }, { type: 'free', body: 0 }, { type: 'mdat', body: 95 * MB }, { type: 'moov', body: 5777, fill: 7 }], 3],
    ['after media data with a 64-bit size', [{ type: 'ftyp', body: 20 }, { type: 'mdat', body: 300 * MB, large: true }, { type: 'moov', body: 900, fill: 7 }], 3],
    ['larger than the first read', [{ type: 'ftyp', body: 20 }, { type: 'moov', body: MOVIE_HEAD_BYTES * 2, fill: 7 }], 2],
  ] as [string, Box[], number][])('%s', async (_, boxes, reads) => {
    const f = virtualFile(boxes)
    const { ftyp, moov } = await readMovieBoxes(f.read)
    const want = boxes.find((b) => b.type === 'moov') as Box
    expect(moov.length).toBe(8 + want.body)
    expect(String.fromCharCode(...moov.subarray(4, 8))).toBe('moov')
    expect(moov[moov.length - 1]).toBe(7)
    expect(ftyp?.length).toBe(28)
    expect(f.reads.length).toBe(reads)
    // Never the media data.
    expect(f.bytesRead()).toBeLessThan(MOVIE_HEAD_BYTES + moov.length + 64)
    const file = new Uint8Array(movieFile({ ftyp, moov }))
    expect(file.length).toBe(28 + moov.length)
    expect(String.fromCharCode(...file.subarray(32, 36))).toBe('moov')
  })

  it.each([
    ['no movie box', [{ type: 'ftyp', body: 20 }, { type: 'mdat', body: 1000 }], Infinity, 'no movie box'],
    ['media data to the end of the file', [{ type: 'ftyp', body: 20 }, { type: 'mdat', body: 5 * MB, toEnd: true }, { type: 'moov', body: 10 }], Infinity, 'no movie box'],
    ['the file cut inside its movie box', [{ type: 'ftyp', body: 20 }, { type: 'mdat', body: MB }, { type: 'moov', body: 5000 }], MB + 100, 'clip truncated'],
    ['a box shorter than its header', [{ type: 'ftyp', body: 20 }, { type: 'moov', body: -4 }], Infinity, 'bad "moov" box at 28'],
    ['not an MP4 file at all', [{ type: 'xxxx', body: -5 }], Infinity, 'bad "xxxx" box at 0'],
    ['an empty file', [], Infinity, 'no movie box'],
  ] as [string, Box[], number, string][])('%s fails', async (_, boxes, cut, error) => {
    await expect(readMovieBoxes(virtualFile(boxes, cut).read)).rejects.toThrow(error)
  })

  it('a header needs all its bytes', () => {
    const b = new Uint8Array([0, 0, 0, 1, 109, 100, 97, 116, 0, 0, 0, 1, 0, 0, 0, 0])
    expect(boxHeaderAt(b.subarray(0, 12), 0)).toBeNull()
    expect(boxHeaderAt(b, 0, 100)).toEqual({ type: 'mdat', start: 100, size: 2 ** 32, headerSize: 16 })
    expect(boxHeaderAt(b, 10)).toBeNull()
  })
})
