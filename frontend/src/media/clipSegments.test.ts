import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { segmentClip } from './clipSegments'

const bytes = (name: string) => {
  const b = readFileSync(new URL(`./testdata/${name}`, import.meta.url))
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength)
}
const boxes = (buf: ArrayBuffer) => {
  const view = new DataView(buf)
  const out: string[] = []
  for (let i = 0; i + 8 <= buf.byteLength; i += view.getUint32(i)) out.push(String.fromCharCode(...new Uint8Array(buf, i + 4, 4)))
  return out
}

describe('cutting a clip for a media source', () => {
  it.each(['clip-1s.mp4', 'clip-1s-audio.mp4'])('%s: video only, one pass of 1 s', (name) => {
    const clip = segmentClip(bytes(name))!
    expect(clip.mime).toMatch(/^video\/mp4; codecs="avc1\.[0-9a-f]{6}"$/)
    expect(clip.period).toBeCloseTo(1, 6)
    expect(boxes(clip.init)).toEqual(['ftyp', 'moov'])
    expect(clip.segments.length).toBeGreaterThan(0)
    for (const s of clip.segments) expect(boxes(s).slice(0, 2)).toEqual(['moof', 'mdat'])
  })

  it('answers null for what is no clip', () => {
    expect(segmentClip(new TextEncoder().encode('not a clip at all').buffer)).toBeNull()
    expect(segmentClip(new ArrayBuffer(0))).toBeNull()
    const cut = bytes('clip-1s.mp4').slice(0, 400)
    expect(segmentClip(cut)).toBeNull()
  })
})
