import { describe, expect, it } from 'vitest'
import { createImageJobPool, type ImageJob, type ImageReply, type ImageWorker } from './imageJobs'

function rig() {
  const workers: Array<ImageWorker & { jobs: ImageJob[]; terminated: boolean; answer(reply: { ok: boolean; jpeg?: ArrayBuffer; error?: string }, i?: number): void }> = []
  const timers: Array<{ fn: () => void; live: boolean }> = []
  const pool = createImageJobPool({
    supported: () => true,
    createWorker: () => {
      const w = {
        jobs: [] as ImageJob[],
        terminated: false,
        onmessage: null as ImageWorker['onmessage'],
        onerror: null as ImageWorker['onerror'],
        postMessage(job: ImageJob) {
          w.jobs.push(job)
        },
        terminate() {
          w.terminated = true
        },
        answer(reply: { ok: boolean; jpeg?: ArrayBuffer; error?: string }, i = 0) {
          const [job] = w.jobs.splice(i, 1)
          w.onmessage?.({ data: { ...reply, id: job.id } as unknown as ImageReply })
        },
      }
      workers.push(w)
      return w
    },
    workers: 2,
    timeoutMs: 1000,
    setTimeout: (fn) => timers.push({ fn, live: true }) - 1,
    clearTimeout: (h) => void (timers[h as number].live = false),
  })
  const fire = () => timers.filter((t) => t.live).forEach((t) => ((t.live = false), t.fn()))
  return { pool, workers, fire }
}

const thumb = { kind: 'thumb', source: { url: 'ipc/read', body: '{}' }, type: 'image/png', side: 200, quality: 0.8 } as const
const outcome = (p: Promise<ImageReply>) => p.then((r) => (r.ok ? 'ok' : 'no'), (e: Error) => e.message)

describe('image job pool', () => {
  it('hands each job to the least busy worker and answers what the worker answers', async () => {
    const r = rig()
    const a = r.pool.run(thumb)
    const b = r.pool.run(thumb)
    const c = r.pool.run(thumb)
    expect(r.workers.map((w) => w.jobs.map((j) => j.id))).toEqual([[1, 3], [2]])
    r.workers[0].answer({ ok: true, jpeg: new ArrayBuffer(1) })
    r.workers[1].answer({ ok: false, error: 'bad picture' })
    r.workers[0].answer({ ok: true, jpeg: new ArrayBuffer(1) })
    expect(await Promise.all([outcome(a), outcome(b), outcome(c)])).toEqual(['ok', 'bad picture', 'ok'])
    r.fire()
    expect(r.workers.some((w) => w.terminated)).toBe(false)
  })

  it('a job not answered in time, or a broken worker, fails the jobs of that worker; the next job gets a new worker', async () => {
    const r = rig()
    const slow = [r.pool.run(thumb), r.pool.run(thumb), r.pool.run(thumb)]
    r.workers[1].answer({ ok: true, jpeg: new ArrayBuffer(1) })
    r.fire()
    expect(await Promise.all(slow.map(outcome))).toEqual(['image job timed out', 'ok', 'image job timed out'])
    expect(r.workers.map((w) => w.terminated)).toEqual([true, false])
    const next = r.pool.run(thumb)
    expect(r.workers.length).toBe(3)
    r.workers[2].onerror?.({})
    expect(await outcome(next)).toBe('image worker failed')
  })
})
