import { describe, expect, it } from 'vitest'
import {
  connectedScreensSignature,
  decideApplyTheme,
  decideHold,
  decideSleepResume,
  failureKey,
  planWidgetRefresh,
  pumpDelay,
  shouldResumeAfterVisible,
  stepOutcome,
  type SenderShown,
} from './backgroundDecisions'

const running: SenderShown = {
  claimed: false,
  stopped: false,
  fileName: 'a.png',
  rotation: 0,
  cropKey: '1:0:0',
  lastFailureKey: '',
  lastFailureAt: 0,
}
const stopped: SenderShown = { ...running, stopped: true, fileName: '' }
const req = (fileName: string, rotation = 0, cropKey = '1:0:0', now = 100_000) => ({ fileName, rotation, cropKey, now })

describe('applyTheme decision', () => {
  it.each([
    ['claimed screen', { ...running, claimed: true }, req('b.png'), 'claimed'],
    ['empty name', stopped, req(''), 'empty'],
    ['first start', stopped, req('a.png'), 'start'],
    ['same file, rotation and crop', running, req('a.png'), 'unchanged'],
    ['only the crop', running, req('a.png', 0, '1.5:0:0'), 'crop'],
    ['another file', running, req('b.gif'), 'switch'],
    ['another file and rotation', running, req('b.gif', 90), 'switch'],
    ['only the rotation', running, req('a.png', 90), 'rotate'],
    ['rotation and crop', running, req('a.png', 90, '2:0:0'), 'rotate'],
  ] as const)('%s', (_name, shown, request, action) => {
    expect(decideApplyTheme(shown, request)).toBe(action)
  })

  it('backs off the same failed start for 30 s, not a changed one', () => {
    const failed = { ...stopped, lastFailureKey: failureKey('a.png', 0, '1:0:0'), lastFailureAt: 100_000 }
    expect(decideApplyTheme(failed, req('a.png', 0, '1:0:0', 129_999))).toBe('backoff')
    expect(decideApplyTheme(failed, req('a.png', 0, '1:0:0', 130_000))).toBe('start')
    expect(decideApplyTheme(failed, req('a.png', 90, '1:0:0', 101_000))).toBe('start')
    expect(decideApplyTheme(failed, req('a.png', 0, '2:0:0', 101_000))).toBe('start')
    expect(decideApplyTheme(failed, req('b.png', 0, '1:0:0', 101_000))).toBe('start')
    // a failed switch keeps the old picture and is not retried every reconcile either
    const switchFailed = { ...running, lastFailureKey: failureKey('b.png', 0, '1:0:0'), lastFailureAt: 100_000 }
    expect(decideApplyTheme(switchFailed, req('b.png', 0, '1:0:0', 110_000))).toBe('backoff')
    expect(decideApplyTheme(switchFailed, req('a.png', 0, '1:0:0', 110_000))).toBe('unchanged')
  })
})

describe('holding, steps and resumes', () => {
  it.each([
    [true, 0, 'keep'],
    [true, 2, 'keep'],
    [false, 1, 'adopt'],
    [false, 0, 'acquire'],
  ] as const)('held %s with %i holders: %s', (held, count, action) => {
    expect(decideHold(held, count)).toBe(action)
  })

  it.each([
    [{ claimed: false, stopped: false, sameRun: true }, 'go'],
    [{ claimed: true, stopped: true, sameRun: false }, 'handoff'],
    [{ claimed: true, stopped: false, sameRun: true }, 'handoff'],
    [{ claimed: false, stopped: true, sameRun: false }, 'abandon'],
    [{ claimed: false, stopped: false, sameRun: false }, 'abandon'],
  ] as const)('after an await %o: %s', (o, outcome) => {
    expect(stepOutcome(o)).toBe(outcome)
  })

  it.each([
    [{ stopped: true, kind: 'mp4', viewportHeld: true }, 'none'],
    [{ stopped: false, kind: 'mp4', viewportHeld: true }, 'restart-native'],
    [{ stopped: false, kind: 'image', viewportHeld: false }, 'apply'],
    [{ stopped: false, kind: 'gif', viewportHeld: true }, 'push'],
  ] as const)('wake %o: %s', (o, plan) => {
    expect(decideSleepResume(o)).toBe(plan)
  })

  it.each([
    [{ resuming: true, lastResumeAt: null, now: 10_000 }, false],
    [{ resuming: false, lastResumeAt: null, now: 10_000 }, true],
    [{ resuming: false, lastResumeAt: 7_000, now: 10_000 }, false],
    [{ resuming: false, lastResumeAt: 6_000, now: 10_000 }, true],
  ] as const)('visible resume %o: %s', (o, go) => {
    expect(shouldResumeAfterVisible(o)).toBe(go)
  })
})

describe('pacing', () => {
  it.each([
    ['image', { stopped: false, nativeActive: false, gifMsUntilNext: 0 }, 1000 / 18],
    ['gif', { stopped: false, nativeActive: false, gifMsUntilNext: 3 }, 16],
    ['gif', { stopped: false, nativeActive: false, gifMsUntilNext: 70 }, 70],
    ['mp4', { stopped: false, nativeActive: true, gifMsUntilNext: 0 }, null],
    ['image', { stopped: true, nativeActive: false, gifMsUntilNext: 0 }, null],
  ] as const)('%s pump %o: %s', (kind, o, ms) => {
    expect(pumpDelay(kind, o)).toBe(ms)
  })

  it.each([
    // drawn only on change: no widgets, no pump (the back end repeats the frame)
    [{ encodeOnChange: true, widgets: 0, now: 12_300 }, null],
    // with widgets: just after the next wall-clock second
    [{ encodeOnChange: true, widgets: 2, now: 12_300 }, 705],
    [{ encodeOnChange: true, widgets: 1, now: 12_000 }, 1005],
    [{ encodeOnChange: true, widgets: 1, now: 12_999 }, 6],
    // drawn every time: the old keep-alive
    [{ encodeOnChange: false, widgets: 0, now: 12_300 }, 1000 / 18],
  ] as const)('still picture %o: %s', (still, ms) => {
    expect(pumpDelay('image', { stopped: false, nativeActive: false, gifMsUntilNext: 0 }, still)).toBe(ms)
    expect(pumpDelay('gif', { stopped: false, nativeActive: false, gifMsUntilNext: 40 }, still)).toBe(40)
  })

  it.each([
    [{ stopped: true, nativeActive: true, kind: 'mp4', visibleCount: 2, hasTimeWidget: true }, { kind: 'none' }],
    [{ stopped: false, nativeActive: true, kind: 'mp4', visibleCount: 0, hasTimeWidget: false }, { kind: 'native' }],
    [{ stopped: false, nativeActive: false, kind: 'image', visibleCount: 2, hasTimeWidget: true }, { kind: 'none' }],
    [{ stopped: false, nativeActive: false, kind: 'gif', visibleCount: 0, hasTimeWidget: false }, { kind: 'none' }],
    [{ stopped: false, nativeActive: false, kind: 'gif', visibleCount: 1, hasTimeWidget: true }, { kind: 'timer', ms: 1000 }],
    [{ stopped: false, nativeActive: false, kind: 'gif', visibleCount: 1, hasTimeWidget: false }, { kind: 'timer', ms: 2500 }],
  ] as const)('widgets %o: %o', (o, plan) => {
    expect(planWidgetRefresh(o)).toEqual(plan)
  })
})

describe('connected screens signature', () => {
  const w = { slotIndex: 0, id: 'w', dataSource: 'cpu_temp', style: 'gauge-01', x: 0.5, y: 0.5, fontSize: 28, scale: 1, color: '#fff' }
  const row = { key: 'K', fileName: 'a.png', rotation: 0, cropKey: '1:0:0', widgets: [w] }
  const sig = connectedScreensSignature([row])

  it.each([
    ['file', { ...row, fileName: 'b.png' }],
    ['rotation', { ...row, rotation: 90 }],
    ['crop', { ...row, cropKey: '2:0:0' }],
    ['widget moved', { ...row, widgets: [{ ...w, x: 0.6 }] }],
    ['widget hidden', { ...row, widgets: [{ ...w, hidden: true }] }],
  ])('changes with the %s', (_n, changed) => {
    expect(connectedScreensSignature([changed])).not.toBe(sig)
  })

  it('changes when a screen comes or goes', () => {
    expect(connectedScreensSignature([row, { ...row, key: 'L' }])).not.toBe(sig)
    expect(connectedScreensSignature([])).not.toBe(sig)
  })
})
