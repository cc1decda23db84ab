import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCoalescedSender } from './coalescedSend'

const timers = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('coalesced control sends', () => {
  it('a drag of 100 values in 300 ms sends at most one packet per 30 ms, the latest value last', async () => {
    const sent: { at: number; value: number }[] = []
    const c = createCoalescedSender(async (p) => void sent.push({ at: Date.now(), value: p[0] }), timers)
    for (let v = 1; v <= 100; v++) {
      c.request('brightness', () => [v])
      await vi.advanceTimersByTimeAsync(3)
    }
    await vi.advanceTimersByTimeAsync(100)
    expect(sent.length).toBeLessThanOrEqual(11)
    expect(sent[0].value).toBe(1)
    expect(sent.at(-1)!.value).toBe(100)
    for (let i = 1; i < sent.length; i++) expect(sent[i].at - sent[i - 1].at).toBeGreaterThanOrEqual(30)
  })

  it('never queues: while a packet is on its way only the latest waits behind it', async () => {
    const resolvers: (() => void)[] = []
    const sent: number[] = []
    const c = createCoalescedSender(
      (p) => new Promise<void>((res) => (sent.push(p[0]), resolvers.push(res))),
      timers,
    )
    c.request('speed', () => [1])
    for (let v = 2; v <= 20; v++) c.request('speed', () => [v])
    await vi.advanceTimersByTimeAsync(500)
    expect(sent).toEqual([1])
    resolvers[0]()
    await vi.advanceTimersByTimeAsync(0)
    expect(sent).toEqual([1, 20])
  })

  it('controls are paced apart; a failed send does not stop the next; flush sends what waits', async () => {
    const sent: string[] = []
    let fail = true
    const c = createCoalescedSender(async (p) => {
      sent.push(String.fromCharCode(p[0]))
      if (fail) {
        fail = false
        throw new Error('gone')
      }
    }, timers)
    c.request('a', () => [97])
    c.request('b', () => [98])
    c.request('a', () => [65])
    await vi.advanceTimersByTimeAsync(0)
    expect(sent).toEqual(['a', 'b'])
    c.flush()
    await vi.advanceTimersByTimeAsync(0)
    expect(sent).toEqual(['a', 'b', 'A'])
    // A build that answers nothing sends nothing.
    c.request('a', () => null)
    await vi.advanceTimersByTimeAsync(100)
    expect(sent.length).toBe(3)
  })
})
