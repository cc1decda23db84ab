import { describe, expect, it } from 'vitest'
import type { HidGroupWrite } from '../api/devices'
import { sendPortColours, type PortColours } from './curtainSender'

// Port 0 has 50 LEDs (three chunks), port 1 none, port 2 one LED (one chunk).
const ports: PortColours[] = [
  { port: 2, bytes: [1, 2, 3] },
  { port: 1, bytes: [] },
  { port: 0, bytes: new Array(150).fill(7) },
]

/** One sampling against a back end answering `answer` (or failing the call with it). */
async function sampling(answer: HidGroupWrite[] | string, reported = new Set<number>()) {
  const calls: number[][][][] = []
  const reports: string[] = []
  await sendPortColours(ports, {
    sendGroups: async (groups) => {
      calls.push(groups)
      if (typeof answer === 'string') throw answer
      return answer
    },
    reported,
    report: (message, e) => reports.push(`${message} ${e}`),
  })
  return { calls, reports, reported }
}

const ok = (written: number): HidGroupWrite => ({ written, error: null })
const failed = (written: number, error = 'HID 写入失败: hidapi error: Broken pipe'): HidGroupWrite => ({ written, error })

describe('curtain sender', () => {
  it('sends a sampling as one group write: ports ascending, chunks in order, empty ports left out', async () => {
    const { calls } = await sampling([ok(3), ok(1)])
    expect(calls.length).toBe(1)
    expect(calls[0].map((g) => g.map((p) => p.slice(2, 6).join(',')))).toEqual([
      ['1,0,3,57', '1,1,3,57', '1,2,3,36'],
      ['3,0,1,3'],
    ])
  })

  it.each([
    { name: 'all written', answer: [ok(3), ok(1)], reports: [], left: [] },
    {
      name: 'a chunk in the middle of the first port',
      answer: [failed(1), ok(1)],
      reports: ['IO口1分包[1/3]发送失败: HID 写入失败: hidapi error: Broken pipe'],
      left: [0],
    },
    {
      name: 'a single-chunk port',
      answer: [ok(3), failed(0, '设备未连接: K1')],
      reports: ['IO口3单包发送失败: 设备未连接: K1'],
      left: [2],
    },
    {
      name: 'the call as a whole',
      answer: 'HID 管理器未初始化',
      reports: ['IO口1分包[0/3]发送失败: HID 管理器未初始化', 'IO口3单包发送失败: HID 管理器未初始化'],
      left: [0, 2],
    },
  ])('failures are reported per port: $name', async ({ answer, reports, left }) => {
    const r = await sampling(answer as HidGroupWrite[] | string)
    expect(r.reports).toEqual(reports)
    expect([...r.reported].sort()).toEqual(left)
  })

  it('reports a port once until a chunk of it is written again', async () => {
    const reported = new Set<number>()
    expect((await sampling([failed(0), failed(0)], reported)).reports.length).toBe(2)
    expect((await sampling([failed(0), failed(0)], reported)).reports).toEqual([])
    // The first chunk went through: the port sent again, so the next failure counts anew.
    expect((await sampling([failed(2), ok(1)], reported)).reports).toEqual([
      'IO口1分包[2/3]发送失败: HID 写入失败: hidapi error: Broken pipe',
    ])
    expect([...reported]).toEqual([0])
  })

  it('a stopped engine sends nothing', async () => {
    let calls = 0
    await sendPortColours(ports, {
      sendGroups: async () => (calls++, []),
      reported: new Set(),
      report: () => undefined,
      stopped: () => true,
    })
    expect(calls).toBe(0)
  })
})
