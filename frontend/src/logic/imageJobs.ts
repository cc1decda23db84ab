// Picture work for the image workers: what a job asks and answers, and the
// small pool that hands jobs to the least busy worker. A job that fails,
// takes too long or meets a broken worker rejects; the caller then does the
// work on the page's own thread.

/**
 * Where a job's file comes from: the worker fetches it itself, so that its
 * bytes never pass through the page's thread. With `body`, a command posted
 * with that JSON body; else a plain read of the address.
 */
export interface ImageSource {
  url: string
  body?: string
}

export type ImageJob =
  | { id: number; kind: 'decode'; source: ImageSource; type: string; limits: { short?: number; long?: number } }
  | { id: number; kind: 'thumb'; source: ImageSource; type: string; side: number; quality: number }
  | { id: number; kind: 'clipThumb'; source: ImageSource; side: number; quality: number }
  | { id: number; kind: 'warmVideo' }

/** A job as its caller gives it: the pool numbers it. */
export type ImageJobRequest = ImageJob extends infer J ? (J extends { id: number } ? Omit<J, 'id'> : never) : never

export type ImageReply =
  | { id: number; ok: true; bitmap: unknown }
  | { id: number; ok: true; jpeg: ArrayBuffer }
  | { id: number; ok: true; warmed: boolean }
  | { id: number; ok: false; error: string }

export interface ImageWorker {
  postMessage(message: ImageJob, transfer: unknown[]): void
  terminate(): void
  onmessage: ((ev: { data: ImageReply }) => void) | null
  onerror: ((ev: unknown) => void) | null
}

export interface ImageJobPoolEnv {
  supported(): boolean
  createWorker(): ImageWorker
  workers: number
  /** A job not answered by then is given up and its worker replaced. */
  timeoutMs: number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

interface Slot {
  worker: ImageWorker
  jobs: Set<number>
}

interface Pending {
  slot: Slot
  timer: unknown
  resolve(reply: ImageReply): void
  reject(error: Error): void
}

export function createImageJobPool(env: ImageJobPoolEnv) {
  const slots: (Slot | null)[] = Array.from({ length: env.workers }, () => null)
  const pending = new Map<number, Pending>()
  let nextId = 1

  function drop(slot: Slot, why: string): void {
    const i = slots.indexOf(slot)
    if (i >= 0) slots[i] = null
    slot.worker.onmessage = null
    slot.worker.onerror = null
    slot.worker.terminate()
    for (const id of slot.jobs) {
      const p = pending.get(id)
      pending.delete(id)
      if (p) {
        env.clearTimeout(p.timer)
        p.reject(new Error(why))
      }
    }
    slot.jobs.clear()
  }

  function slotAt(i: number): Slot {
    const made = slots[i]
    if (made) return made
    const slot: Slot = { worker: env.createWorker(), jobs: new Set() }
    slot.worker.onmessage = (ev) => {
      const p = pending.get(ev.data.id)
      if (!p) return
      pending.delete(ev.data.id)
      slot.jobs.delete(ev.data.id)
      env.clearTimeout(p.timer)
      if (ev.data.ok) p.resolve(ev.data)
      else p.reject(new Error(ev.data.error))
    }
    slot.worker.onerror = () => drop(slot, 'image worker failed')
    slots[i] = slot
    return slot
  }

  /** The least busy worker (made when missing); the first on a tie. */
  function pick(): Slot {
    let best = 0
    for (let i = 1; i < slots.length; i++) if ((slots[i]?.jobs.size ?? 0) < (slots[best]?.jobs.size ?? 0)) best = i
    return slotAt(best)
  }

  return {
    get usable(): boolean {
      return env.supported()
    },
    /** Runs a job; the buffers in `transfer` move to the worker. */
    run(request: ImageJobRequest, transfer: unknown[] = []): Promise<ImageReply> {
      if (!env.supported()) return Promise.reject(new Error('no image workers'))
      let slot: Slot
      try {
        slot = pick()
      } catch (e) {
        return Promise.reject(e instanceof Error ? e : new Error(String(e)))
      }
      const id = nextId++
      return new Promise<ImageReply>((resolve, reject) => {
        const timer = env.setTimeout(() => drop(slot, 'image job timed out'), env.timeoutMs)
        pending.set(id, { slot, timer, resolve, reject })
        slot.jobs.add(id)
        try {
          slot.worker.postMessage({ ...request, id } as ImageJob, transfer)
        } catch (e) {
          drop(slot, e instanceof Error ? e.message : String(e))
        }
      })
    },
  }
}
