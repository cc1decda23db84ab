// The encoder pool against fake workers on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createJpegEncoderPool, type EncodeReply, type EncodeRequest, type EncoderWorker } from './encoderPool'

class FakeWorker implements EncoderWorker {
  onmessage: ((ev: { data: EncodeReply }) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  got: EncodeRequest[] = []
  terminated = false
  constructor(readonly n: number) {}
  postMessage(m: EncodeRequest) {
    this.got.push(m)
  }
  terminate() {
    this.terminated = true
  }
  reply(id: number, ok = true) {
    this.onmessage?.({ data: ok ? { id, ok, jpeg: new Uint8Array([this.n, id]).buffer } : { id, ok, error: 'x' } })
  }
}

function setup(supported = true, failAt = -1) {
  const workers: FakeWorker[] = []
  const pool = createJpegEncoderPool({
    supported: () => supported,
    createWorker: () => {
      if (workers.length === failAt) throw new Error('no more workers')
      const w = new FakeWorker(workers.length)
      workers.push(w)
      return w
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  })
  return { pool, workers }
}

describe('JPEG encoder pool', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('sends each request to the least busy worker, the first on a tie', async () => {
    const { pool, workers } = setup()
    expect(pool.acquire()).toBe(true)
    const a = pool.encode('f1', 0.66)
    const b = pool.encode('f2', 0.66)
    workers[0].reply(1)
    const c = pool.encode('f3', 0.5)
    expect(workers.map((w) => w.got.map((g) => g.id))).toEqual([[1, 3], [2], []])
    workers[1].reply(2)
    workers[0].reply(3)
    expect([...(await a)!]).toEqual([0, 1])
    expect([...(await b)!]).toEqual([1, 2])
    expect(workers[0].got[1].quality).toBe(0.5)
    expect(await c).not.toBeNull()
  })

  it('gives a request up after 800 ms; its late reply only frees the worker', async () => {
    const { pool, workers } = setup()
    pool.acquire()
    const late = pool.encode('f', 0.66)
    await vi.advanceTimersByTimeAsync(800)
    expect(await late).toBeNull()
    workers[0].reply(1)
    // worker 0 is free again: the next request goes to it
    void pool.encode('g', 0.66)
    expect(workers[0].got).toHaveLength(2)
  })

  it('ends the whole pool on a worker error and builds it again on the next encode', async () => {
    const { pool, workers } = setup()
    pool.acquire()
    const lost = pool.encode('f', 0.66)
    workers[2].onerror?.(new Error('boom'))
    expect(await lost).toBeNull()
    expect(workers.every((w) => w.terminated)).toBe(true)
    void pool.encode('g', 0.66)
    expect(workers).toHaveLength(6)
    expect(pool.size).toBe(3)
  })

  it('makes all workers or none, and nothing where the web view cannot run them', async () => {
    const half = setup(true, 2)
    expect(half.pool.acquire()).toBe(false)
    expect(half.workers.every((w) => w.terminated)).toBe(true)
    const none = setup(false)
    expect(none.pool.acquire()).toBe(false)
    expect(await none.pool.encode('f', 0.66)).toBeNull()
  })

  it('terminates when the last user leaves', () => {
    const { pool, workers } = setup()
    pool.acquire()
    pool.acquire()
    pool.release()
    expect(workers[0].terminated).toBe(false)
    pool.release()
    expect(workers.every((w) => w.terminated)).toBe(true)
  })
})
