import { describe, expect, it, vi } from 'vitest'
import {
  applyTranscodeProgress,
  clipFailureNotice,
  createSharedListener,
  isConversionProgress,
  loadingLayer,
  transcodeIndicator,
  type LoadingStage,
} from './transcodeProgress'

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

describe('what tells of a conversion', () => {
  // Only a conversion under way is shown as one: a clip answered from the
  // cache, or fit as it is, is not.
  it.each([
    [{ percent: 0, message: 'themesMp4Transcoding' }, true],
    [{ percent: null, message: 'device.themesMp4TranscodingSystem' }, true],
    [{ percent: null, message: 'themesMp4FallbackEncoder' }, true],
    [{ percent: 100, message: 'themesMp4CacheHit' }, false],
    [{ percent: 100, message: 'themesMp4Ready' }, false],
    [{ percent: 100, message: 'themesMp4TranscodeDone' }, false],
    [{ percent: 40 }, false],
    [null, false],
  ])('%j: %s', (payload, converting) => {
    expect(isConversionProgress(payload)).toBe(converting)
  })
})

describe('the loading layer at each stage', () => {
  const all = (k: string) => k.startsWith('device.themesMp4')
  const converting = (message: string, percent: number | null) => ({ message, percent })
  const bar = (percent: number | null, barPct: number, percentText: string) => ({ percent, barPct, percentText })
  // [stage, the conversion shown, label, bar]
  it.each<[LoadingStage, ReturnType<typeof converting> | null, string, ReturnType<typeof bar> | null]>([
    ['preparing', null, 'device.themesWarmupPreparing', null],
    ['converting', converting('themesMp4Processing', null), 'device.themesMp4Processing', bar(null, 100, '')],
    ['converting', converting('themesMp4Transcoding', 87.4), 'device.themesMp4Transcoding', bar(87.4, 87.4, '87%')],
    // The answer came with the last events still on their way: the end all the same.
    ['converted', converting('themesMp4Transcoding', 87.4), 'device.themesMp4TranscodeDone', bar(100, 100, '100%')],
    ['converted', converting('themesMp4TranscodingSystem', null), 'device.themesMp4TranscodeDone', bar(100, 100, '100%')],
    ['converted', converting('themesMp4FallbackEncoder', null), 'device.themesMp4TranscodeDone', bar(100, 100, '100%')],
    ['converted', converting('themesMp4CacheHit', 100), 'device.themesMp4CacheHit', bar(100, 100, '100%')],
    // Nothing heard before the answer: the clip is ready, not said to be converted.
    ['converted', converting('themesMp4Processing', null), 'device.themesMp4Ready', bar(100, 100, '100%')],
    // Read after a conversion: its bar stays full; a prepared clip's has none.
    ['reading', converting('themesMp4TranscodeDone', 100), 'device.themesMp4Reading', bar(100, 100, '')],
    ['reading', null, 'device.themesMp4Reading', null],
  ])('%s after %j', (stage, progress, labelKey, shown) => {
    expect(loadingLayer(stage, progress, all)).toEqual({ labelKey, bar: shown })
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

describe('a clip that could not be prepared', () => {
  const long = '视频过长：主题视频最长 10 分钟，此视频长 10:00:00，未转码'
  it.each([
    ['told by the last progress message', 'themesMp4TooLong', 'ffmpeg 退出码 Some(1)：x', 'device.themesMp4TooLong'],
    ['told by the error alone (its message not heard yet)', 'themesMp4Transcoding', long, 'device.themesMp4TooLong'],
    ['any other failure', 'themesMp4Transcoding', '视频转码失败（已尝试 libx264 与 h264_mf）', 'device.themesMp4Failed'],
    ['a failure before any progress', 'themesMp4Processing', '无法解析视频信息，文件可能损坏或不是支持的视频格式', 'device.themesMp4Failed'],
  ])('%s', (_what, last, reason, labelKey) => {
    expect(clipFailureNotice(last, reason)).toEqual({ labelKey, params: { minutes: 10 }, reason })
  })
})
