import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { discoverPorts, runSelfCheck, type DiscoveryDeps } from './controllerDiscovery'

function setup(reports: (number[] | null | 'fail')[], selfCheckDone = false) {
  const log: string[] = []
  const state = { done: selfCheckDone, ports: null as number[] | null }
  const d: DiscoveryDeps = {
    readPortReport: async () => {
      const r = reports.shift() ?? null
      log.push(`read@${Date.now()}`)
      if (r === 'fail') throw new Error('HID 读取失败')
      return r
    },
    send: async (p) => void log.push(`send ${p.join(',')}@${Date.now()}`),
    selfCheckDone: () => state.done,
    markSelfCheckDone: () => void (state.done = true),
    setAvailableIoPorts: (c) => void (state.ports = c),
    warn: (key, ms) => void log.push(`warn ${key} ${ms}@${Date.now()}`),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  }
  return { d, log, state }
}

const LEDS = [30, 0, 12, 0, 0, 0, 0, 0, 0, 0]
const NONE = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(0)
})
afterEach(() => vi.useRealTimers())

describe('port discovery', () => {
  it('a report with LEDs is stored and counts as the self-check', async () => {
    const t = setup([LEDS])
    await discoverPorts(t.d)
    expect(t.state).toEqual({ done: true, ports: LEDS })
    expect(t.log).toEqual(['read@0'])
  })

  it('first visit with no LEDs: the toast, the self-check 1000 ms later, the report 1500 ms after it', async () => {
    const t = setup([NONE, LEDS])
    const p = discoverPorts(t.d)
    await vi.runAllTimersAsync()
    await p
    expect(t.log).toEqual(['read@0', 'warn config.CheckLightTips 2000@0', 'send 1,1,1@1000', 'read@2500'])
    expect(t.state).toEqual({ done: true, ports: LEDS })
  })

  it('later visits with no LEDs, or a failed read, run no self-check', async () => {
    for (const report of [NONE, 'fail' as const, null]) {
      const t = setup([report], true)
      await discoverPorts(t.d)
      expect(t.log).toEqual(['read@0'])
      expect(t.state.ports).toBeNull()
    }
  })

  it('the settings button sends at once and reads 1500 ms later', async () => {
    const t = setup([LEDS])
    const p = runSelfCheck(t.d)
    await vi.runAllTimersAsync()
    await p
    expect(t.log).toEqual(['send 1,1,1@0', 'read@1500'])
    expect(t.state).toEqual({ done: true, ports: LEDS })
  })
})
