import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { firstFrameSamples } from '../logic/clipTiming'
import { MOVIE_HEAD_BYTES, type ReadRange } from '../logic/mp4Boxes'
import { demuxClip, readClipStart } from './clipDecoder'

const fixture = (name: string) => new Uint8Array(readFileSync(new URL(`./testdata/${name}`, import.meta.url)))

/** The file with a free box of `pad` bytes put in before its movie box, which comes last. */
function padBeforeMovie(file: Uint8Array, pad: number): Uint8Array {
  const view = new DataView(file.buffer, file.byteOffset)
  let at = 0
  while (String.fromCharCode(...file.subarray(at + 4, at + 8)) !== 'moov') at += view.getUint32(at)
  const out = new Uint8Array(file.length + pad)
  out.set(file.subarray(0, at), 0)
  new DataView(out.buffer).setUint32(at, pad)
  out.set([102, 114, 101, 101], at + 4)
  out.set(file.subarray(at), at + pad)
  return out
}

function reader(file: Uint8Array) {
  let bytes = 0
  const read: ReadRange = async (start, length) => {
    const piece = file.slice(start, Math.min(file.length, start + length))
    bytes += piece.length
    return piece
  }
  return { read, bytesRead: () => bytes }
}

describe("a clip's start, read by ranges", () => {
  it.each([
    ['movie box first (a converted clip)', fixture('clip-1s.mp4')],
    // Reordered frames, and the movie box after 2 MB: never read through.
    ['movie box last, after much media data', padBeforeMovie(fixture('clip-moov-last.mp4'), 2 * 1024 * 1024)],
  ])('%s: the first frame\'s samples, as the whole file has them', async (_, file) => {
    const whole = demuxClip(file.slice().buffer)
    const { first, last } = firstFrameSamples(whole)
    const r = reader(file)
    const start = await readClipStart(r.read)
    expect(r.bytesRead()).toBeLessThan(MOVIE_HEAD_BYTES + 64 * 1024)
    expect([start.codec, start.width, start.height, start.duration]).toEqual([whole.codec, whole.width, whole.height, whole.duration])
    expect(start.description).toEqual(whole.description)
    expect(Array.from(start.cts)).toEqual(Array.from(whole.cts.slice(first, last + 1)))
    expect(Array.from(start.sync)).toEqual(Array.from(whole.sync.slice(first, last + 1)))
    for (let i = first; i <= last; i++) {
      const k = i - first
      expect(new Uint8Array(start.bytes, start.offset[k], start.size[k])).toEqual(new Uint8Array(whole.bytes, whole.offset[i], whole.size[i]))
    }
  })

  it('a file cut inside its first samples fails as truncated', async () => {
    const file = fixture('clip-1s.mp4')
    const whole = demuxClip(file.slice().buffer)
    await expect(readClipStart(reader(file.slice(0, whole.offset[0] + 10)).read)).rejects.toThrow('clip truncated')
  })
})
