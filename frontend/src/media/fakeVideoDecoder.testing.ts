// The web view's video decoder as far as the clip players lean on it: chunks
// in, one frame out per chunk (no reordering), a flush that ends a pass.
// With `held`, frames wait until `release()`: a decoder on a busy machine;
// `release(error)` fails them, and every chunk after them, instead.
import { vi } from 'vitest'
import type { ClipTrack } from './clipDecoder'

export interface FakeFrame {
  timestamp: number
  displayWidth: number
  displayHeight: number
  closed: boolean
  close(): void
}

export const fake = {
  decoders: [] as FakeDecoder[],
  frames: [] as FakeFrame[],
  held: false,
  failure: null as Error | null,
  pending: [] as (() => void)[],
  release(failure?: Error) {
    if (failure) this.failure = failure
    const p = this.pending
    this.pending = []
    for (const out of p) out()
  },
}

export class FakeDecoder {
  state = 'unconfigured'
  decodeQueueSize = 0
  chunks: { type: string; timestamp: number }[] = []
  flushes: number[] = []
  private flushed: { resolve(): void; reject(e: Error): void }[] = []
  constructor(private readonly init: { output(f: FakeFrame): void; error(e: unknown): void }) {
    fake.decoders.push(this)
  }
  configure() {
    this.state = 'configured'
  }
  decode(chunk: { type: string; timestamp: number }) {
    if (this.chunks.length === 0 && chunk.type !== 'key') throw new Error('key frame required')
    this.chunks.push(chunk)
    this.decodeQueueSize++
    const out = () => {
      this.decodeQueueSize--
      if (this.state !== 'configured') return
      if (fake.failure) {
        this.state = 'closed'
        this.init.error(fake.failure)
        for (const f of this.flushed.splice(0)) f.reject(fake.failure)
        return
      }
      const f: FakeFrame = { timestamp: chunk.timestamp, displayWidth: 64, displayHeight: 48, closed: false, close: () => (f.closed = true) }
      fake.frames.push(f)
      this.init.output(f)
      if (this.decodeQueueSize === 0) for (const f of this.flushed.splice(0)) f.resolve()
    }
    if (fake.held && !fake.failure) fake.pending.push(out)
    else queueMicrotask(out)
  }
  flush() {
    this.flushes.push(this.chunks.length)
    if (this.decodeQueueSize === 0) return Promise.resolve()
    return new Promise<void>((resolve, reject) => this.flushed.push({ resolve, reject }))
  }
  addEventListener() {}
  close() {
    this.state = 'closed'
  }
  static isConfigSupported = async () => ({ supported: true })
}

class FakeChunk {
  type: string
  timestamp: number
  constructor(init: { type: string; timestamp: number }) {
    this.type = init.type
    this.timestamp = init.timestamp
  }
}

/** A picture made of a frame: its size, closable. */
const fakeBitmap = async (f: FakeFrame) => ({ width: f.displayWidth, height: f.displayHeight, close: vi.fn(), from: f.timestamp })

export function installFakeDecoder(): void {
  Object.assign(fake, { decoders: [], frames: [], held: false, failure: null, pending: [] })
  vi.stubGlobal('VideoDecoder', FakeDecoder)
  vi.stubGlobal('EncodedVideoChunk', FakeChunk)
  vi.stubGlobal('createImageBitmap', fakeBitmap)
}

/** Ten frames of 0.1 s, key frames at 0 and 0.5 s. */
export const tenFrames: ClipTrack = {
  codec: 'avc1.42E01E',
  width: 64,
  height: 48,
  bytes: new ArrayBuffer(10),
  offset: Float64Array.from({ length: 10 }, (_, i) => i),
  size: new Uint32Array(10).fill(1),
  cts: Float64Array.from({ length: 10 }, (_, i) => i / 10),
  sync: Uint8Array.from({ length: 10 }, (_, i) => (i % 5 === 0 ? 1 : 0)),
  duration: 1,
}
