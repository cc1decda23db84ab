import { describe, expect, it } from 'vitest'
import { createViewportRegistry } from './viewportRegistry'

const P = { width: 640, height: 480, imageFormat: 2, rgb888Bgr: true }

function fake(failStarts = 0) {
  const calls: string[] = []
  let fails = failStarts
  const reg = createViewportRegistry({
    start: async (k, p) => {
      calls.push(`start ${k} ${p.width}x${p.height}`)
      if (fails-- > 0) throw 'busy'
    },
    stop: async (k) => {
      calls.push(`stop ${k}`)
    },
    postJpeg: async (k, b) => {
      calls.push(`jpeg ${k} ${b.length}`)
    },
  })
  return { reg, calls }
}

describe('viewport send registry', () => {
  it('starts once for two equal holders and stops at the last release', async () => {
    const { reg, calls } = fake()
    await reg.acquire(' K ', P)
    await reg.acquire('K', P)
    expect(reg.holdCount('K')).toBe(2)
    reg.release('K')
    expect(calls).toEqual(['start K 640x480'])
    reg.release('K')
    reg.release('K')
    expect(calls).toEqual(['start K 640x480', 'stop K'])
  })

  it('restarts with new parameters and keeps both holds', async () => {
    const { reg, calls } = fake()
    await reg.acquire('K', P)
    await reg.acquire('K', { ...P, width: 480 })
    expect(calls).toEqual(['start K 640x480', 'start K 480x480'])
    expect(reg.holdCount('K')).toBe(2)
    await reg.reissueAll()
    expect(calls.at(-1)).toBe('start K 480x480')
  })

  it('a failed first start takes no hold; empty keys and frames do nothing', async () => {
    const { reg, calls } = fake(1)
    await expect(reg.acquire('K', P)).rejects.toBe('busy')
    expect(reg.holdCount('K')).toBe(0)
    await reg.acquire('', P)
    reg.postJpeg('K', new Uint8Array(0))
    reg.postJpeg('', new Uint8Array(3))
    reg.postJpeg('K', new Uint8Array(3))
    expect(calls).toEqual(['start K 640x480', 'jpeg K 3'])
  })
})
