import { describe, expect, it, vi } from 'vitest'
import { applyTranscodeProgress, createSharedListener, transcodeIndicator } from './transcodeProgress'

const known = new Set(['device.themesMp4Transcoding', 'device.themesMp4Processing', 'device.themesMp4Ready'])
const has = (k: string) => known.has(k)

describe('transcode indicator', () => {
  // [message, percent, percent shown, bar width, text, label]
  it.each([
    ['themesMp4Transcoding', 0, null, 100, '', 'device.themesMp4Transcoding'],
    ['themesMp4Transcoding', undefined, null, 100, '', 'device.themesMp4Transcoding'],
    ['themesMp4Transcoding', Number.NaN, null, 100, '', 'device.themesMp4Transcoding'],
    ['themesMp4Transcoding', -5, null, 100, '', 'device.themesMp4Transcoding'],
    ['themesMp4Transcoding', 1.2, 1.2, 4, '1%', 'device.themesMp4Transcoding'],
    ['device.themesMp4Ready', 42.6, 42.6, 42.6, '43%', 'device.themesMp4Ready'],
    ['themesMp4Ready', 140, 100, 100, '100%', 'device.themesMp4Ready'],
    ['somethingUnknown', 50, 50, 50, '50%', 'device.themesMp4Processing'],
  ])('%s at %s', (message, percent, shown, bar, text, label) => {
    expect(transcodeIndicator(message, percent, has)).toEqual({ percent: shown, barPct: bar, percentText: text, labelKey: label })
  })

  it('an event keeps the message it does not replace; a missing percent turns indeterminate', () => {
    let s = { message: 'themesMp4Processing', percent: null as number | null }
    s = applyTranscodeProgress(s, { percent: 0, message: 'themesMp4Transcoding' })
    expect(s).toEqual({ message: 'themesMp4Transcoding', percent: null })
    s = applyTranscodeProgress(s, { percent: 30 })
    expect(s).toEqual({ message: 'themesMp4Transcoding', percent: 30 })
    s = applyTranscodeProgress(s, { message: 'themesMp4Ready' })
    expect(s).toEqual({ message: 'themesMp4Ready', percent: null })
  })
})

describe('shared listener', () => {
  it('listens once for all subscribers, stops after the last leaves, and starts again', async () => {
    let deliver: (p: number) => void = () => {}
    const off = vi.fn()
    const listen = vi.fn(async (d: (p: number) => void) => {
      deliver = d
      return off
    })
    const subscribe = createSharedListener<number>(listen)
    const a: number[] = []
    const b: number[] = []
    const leaveA = subscribe((p) => a.push(p))
    const leaveB = subscribe((p) => b.push(p))
    await Promise.resolve()
    deliver(7)
    expect([a, b, listen.mock.calls.length]).toEqual([[7], [7], 1])
    leaveA()
    leaveA()
    await Promise.resolve()
    expect(off).not.toHaveBeenCalled()
    leaveB()
    await Promise.resolve()
    expect(off).toHaveBeenCalledTimes(1)
    subscribe(() => {})
    expect(listen).toHaveBeenCalledTimes(2)
  })
})
