// JPEG encoding off the page's thread: up to three workers, each request to
// the least busy one, every request given up after 800 ms. Any worker error
// ends the whole pool; the next encode builds it again.
export const ENCODER_WORKERS = 3
export const ENCODE_TIMEOUT_MS = 800

export interface EncodeRequest {
  kind: 'bitmap'
  frame: unknown
  id: number
  quality: number
}
export type EncodeReply = { id: number; ok: true; jpeg: ArrayBuffer } | { id: number; ok: false; error: string }

export interface EncoderWorker {
  postMessage(message: EncodeRequest, transfer: unknown[]): void
  terminate(): void
  onmessage: ((ev: { data: EncodeReply }) => void) | null
  onerror: ((ev: unknown) => void) | null
}

export interface EncoderPoolEnv {
  /** Workers, off-screen canvases and image bitmaps are all there. */
  supported(): boolean
  createWorker(): EncoderWorker
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

interface Slot {
  worker: EncoderWorker
  inFlight: number
}

interface Pending {
  slot: Slot
  timer: unknown
  resolve(bytes: Uint8Array | null): void
}

export function createJpegEncoderPool(env: EncoderPoolEnv) {
  let slots: Slot[] = []
  let users = 0
  let nextId = 1
  const pending = new Map<number, Pending>()
  const timedOut = new Set<number>()

  function terminateAll(): void {
    for (const s of slots) {
      s.worker.onmessage = null
      s.worker.onerror = null
      s.worker.terminate()
    }
    slots = []
    for (const p of pending.values()) {
      env.clearTimeout(p.timer)
      p.resolve(null)
    }
    pending.clear()
    timedOut.clear()
  }

  function onReply(slot: Slot, reply: EncodeReply): void {
    if (!reply || typeof reply.id !== 'number') return
    slot.inFlight = Math.max(0, slot.inFlight - 1)
    if (timedOut.delete(reply.id)) return
    const p = pending.get(reply.id)
    if (!p) return
    pending.delete(reply.id)
    env.clearTimeout(p.timer)
    p.resolve(reply.ok ? new Uint8Array(reply.jpeg) : null)
  }

  /** All workers or none. */
  function build(): boolean {
    if (slots.length) return true
    if (!env.supported()) return false
    const made: Slot[] = []
    try {
      for (let i = 0; i < ENCODER_WORKERS; i++) {
        const slot: Slot = { worker: env.createWorker(), inFlight: 0 }
        slot.worker.onmessage = (ev) => onReply(slot, ev.data)
        slot.worker.onerror = () => terminateAll()
        made.push(slot)
      }
    } catch {
      for (const s of made) s.worker.terminate()
      return false
    }
    slots = made
    return true
  }

  return {
    /** One more user; false when the web view cannot run the pool. */
    acquire(): boolean {
      if (!build()) return false
      users++
      return true
    },
    release(force = false): void {
      users = force ? 0 : Math.max(0, users - 1)
      if (users === 0) terminateAll()
    },
    get usable(): boolean {
      return env.supported()
    },
    get size(): number {
      return slots.length
    },
    /** The JPEG bytes, or null on an error reply, a time-out or an unusable pool. */
    encode(frame: unknown, quality: number, transfer: unknown[] = [frame]): Promise<Uint8Array | null> {
      if (!build()) return Promise.resolve(null)
      let slot = slots[0]
      for (const s of slots) if (s.inFlight < slot.inFlight) slot = s
      const id = nextId++
      return new Promise((resolve) => {
        const timer = env.setTimeout(() => {
          if (!pending.delete(id)) return
          timedOut.add(id)
          resolve(null)
        }, ENCODE_TIMEOUT_MS)
        pending.set(id, { slot, timer, resolve })
        slot.inFlight++
        try {
          slot.worker.postMessage({ kind: 'bitmap', frame, id, quality }, transfer)
        } catch {
          slot.inFlight--
          pending.delete(id)
          env.clearTimeout(timer)
          resolve(null)
        }
      })
    },
  }
}

export type JpegEncoderPool = ReturnType<typeof createJpegEncoderPool>
