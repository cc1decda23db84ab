// The widget record, slots, values, boxes, signatures and the paced patch refresh.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { normaliseHardwareData, type MetricSelections } from './hardwareData'
import {
  EDITOR_WIDGET_SOURCES,
  clearWidgetSlot,
  compactWidgetSlots,
  createNativeWidgetPush,
  createNativeWidgetRefresh,
  defaultWidgetPosition,
  litSegments,
  moveWidgetSlot,
  msUntilNextSecond,
  newWidgetId,
  normalizeWidget,
  normalizeWidgetColor,
  normalizeWidgetList,
  placeWidgetsInSlots,
  widgetAt,
  widgetDispatchSignature,
  widgetHitBox,
  widgetPatchBox,
  widgetRatio,
  widgetValue,
  widgetValueSignature,
  type TftWidget,
  type WidgetHardware,
} from './widgets'

const SCREEN = { width: 640, height: 480 }

function noSelections(): MetricSelections {
  return {
    cpu: { usage: '', power: '', temperature: '', fan: '', frequency: '' },
    gpu: { usage: '', power: '', temperature: '', fan: '' },
  }
}

/** Readings from the dashboard (no sensor chosen), plus the GPU clock list. */
function hw(cpu: Record<string, number> = {}, gpuFrequency: number[] = []): WidgetHardware {
  return {
    snapshot: normaliseHardwareData({
      dashboard: { cpu: { temperature: 64, usage: 37, power: 88, frequency: 4712, fan: 1200, ...cpu }, gpu: { temperature: 51 } },
      gpu: { frequency: gpuFrequency.map((value, i) => ({ sensorId: `HWI_S9_T6_R${i}`, sensorName: 'GPU Clock', value })) },
    }),
    selections: noSelections(),
  }
}

function widget(over: Record<string, unknown> = {}): TftWidget {
  return normalizeWidget({ id: 'w', dataSource: 'cpu_temp', style: 'gauge-01', ...over }) as TftWidget
}

describe('normalizeWidget', () => {
  it.each([
    ['an old style name', { style: 'gauge-04' }, { style: 'gauge-02' }],
    ['the other aliases', { style: 'progress-05' }, { style: 'progress-02' }],
    ['the time, whatever its style', { dataSource: 'time', style: 'gauge-01' }, { style: 'text' }],
    ['a position off the screen', { x: 1.2, y: -3 }, { x: 0.95, y: 0.05 }],
    ['a position that is no number', { x: '0.3', y: Number.NaN }, { x: 0.5, y: 0.5 }],
    ['font size and scale', { fontSize: 12.4, scale: 1.234 }, { fontSize: 12, scale: 1.23 }],
    ['font size and scale beyond their ranges', { fontSize: 300, scale: 0.1 }, { fontSize: 96, scale: 0.5 }],
    ['slot numbers', { slotIndex: 2.7 }, { slotIndex: 2 }],
    ['a kept maximum and flag', { maxValue: 150, hidden: true }, { maxValue: 150, hidden: true }],
  ])('%s', (_name, raw, expected) => {
    expect(widget(raw)).toMatchObject(expected)
  })

  it('fills what is missing and leaves out what is not valid', () => {
    const w = normalizeWidget({ id: 'a', dataSource: 'gpu_fan', style: 'progress-01', slotIndex: 4, maxValue: 0 })
    expect(w).toEqual({
      id: 'a',
      dataSource: 'gpu_fan',
      style: 'progress-01',
      x: 0.5,
      y: 0.5,
      fontSize: 28,
      scale: 1,
      color: '#ffffff',
      activeColor: '#c8ccd2',
      inactiveColor: '#3d4654',
    })
    expect(widget({ slotIndex: -1 }).slotIndex).toBeUndefined()
  })

  it.each([
    ['no record', 'gauge-01'],
    ['an empty id', { id: '', dataSource: 'cpu_temp', style: 'gauge-01' }],
    ['an unknown source', { id: 'a', dataSource: 'ram_usage', style: 'gauge-01' }],
    ['an unknown style', { id: 'a', dataSource: 'cpu_temp', style: 'gauge-07' }],
    ['no style', { id: 'a', dataSource: 'cpu_temp' }],
  ])('drops %s', (_name, raw) => {
    expect(normalizeWidget(raw)).toBeNull()
  })

  it.each([
    ['#FF2B2B', '#ff2b2b'],
    ['  #abc ', '#aabbcc'],
    ['red', '#ff0000'],
    ['rgb(10 20 30)', '#0a141e'],
    ['rgba(255,0,0,0.5)', 'rgba(255, 0, 0, 0.5)'],
    ['#ff000080', 'rgba(255, 0, 0, 0.5)'],
    ['hsla(0, 100%, 50%, 0.1234)', 'rgba(255, 0, 0, 0.123)'],
    ['rgba(1, 2, 3, 1)', '#010203'],
    ['not a colour', '#ffffff'],
    ['', '#ffffff'],
    [12, '#ffffff'],
  ])('colour %j becomes %s', (raw, expected) => {
    expect(widget({ color: raw }).color).toBe(expected)
  })

  it('makes a colour opaque where no alpha is allowed', () => {
    expect(normalizeWidgetColor('rgba(255, 0, 0, 0.5)', '#000000', false)).toBe('#ff0000')
  })

  it('makes ids without UUIDs too', () => {
    expect(newWidgetId()).toMatch(/^[0-9a-f-]{36}$/)
    vi.stubGlobal('crypto', undefined)
    try {
      expect(newWidgetId()).toMatch(/^widget-\d+-[0-9a-z]{6}$/)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('offers nine sources in the editor', () => {
    expect(EDITOR_WIDGET_SOURCES).toEqual([
      'cpu_temp', 'cpu_usage', 'cpu_power', 'cpu_frequency', 'cpu_fan', 'gpu_temp', 'gpu_usage', 'gpu_fan', 'time',
    ])
  })
})

describe('slots', () => {
  const ids = (slots: (TftWidget | null)[]) => slots.map((w) => (w ? `${w.id}@${w.slotIndex}` : '-'))
  const list = (...slots: (number | undefined)[]) =>
    slots.map((slotIndex, i) => ({ id: `w${i}`, dataSource: 'cpu_temp', style: 'gauge-01', slotIndex }))

  it.each([
    ['five without slots: the fifth is dropped', list(undefined, undefined, undefined, undefined, undefined), ['w0@0', 'w1@1', 'w2@2', 'w3@3']],
    ['slot 3, then one without: the search starts after 3', list(3, undefined), ['-', '-', '-', 'w0@3']],
    ['a taken slot: the next free one after the last placed', list(undefined, 0), ['w0@0', 'w1@1', '-', '-']],
    ['own slots in any order', list(2, 0), ['w1@0', '-', 'w0@2', '-']],
    ['the cursor never goes back', list(1, 0, undefined, undefined), ['w1@0', 'w0@1', 'w2@2', 'w3@3']],
  ])('%s', (_name, input, expected) => {
    expect(ids(placeWidgetsInSlots(input))).toEqual(expected)
  })

  it('skips what cannot be a widget and reads anything', () => {
    expect(ids(placeWidgetsInSlots([null, { id: 'x' }, ...list(undefined)]))).toEqual(['w0@0', '-', '-', '-'])
    expect(placeWidgetsInSlots('no list')).toEqual([null, null, null, null])
    expect(normalizeWidgetList([...list(3, 1), { id: 'x' }]).map((w) => `${w.id}@${w.slotIndex}`)).toEqual(['w1@1', 'w0@3'])
  })

  it('reorders, renumbers, clears and compacts', () => {
    const slots = placeWidgetsInSlots(list(undefined, undefined, undefined))
    const moved = moveWidgetSlot(slots, 0, 2)
    expect(ids(moved)).toEqual(['w1@0', 'w2@1', 'w0@2', '-'])
    expect(ids(moveWidgetSlot(slots, 3, 0))).toEqual(['-', 'w0@1', 'w1@2', 'w2@3'])
    const cleared = clearWidgetSlot(moved, 2, 'w0')
    expect(cleared.selectedId).toBeNull()
    expect(clearWidgetSlot(moved, 0, 'w0').selectedId).toBe('w0')
    expect(compactWidgetSlots(cleared.slots).map((w) => w.id)).toEqual(['w1', 'w2'])
  })

  it.each([
    [0, SCREEN, { x: 0.32, y: 0.28 }],
    [3, SCREEN, { x: 0.68, y: 0.5 }],
    // 480 x 800: the grid sits in the middle 480 x 480 square
    [0, { width: 480, height: 800 }, { x: 0.32, y: (160 + 0.28 * 480) / 800 }],
    [3, { width: 480, height: 800 }, { x: 0.68, y: 0.5 }],
    [1, { width: 480, height: 480 }, { x: 0.68, y: 0.28 }],
    [2, { width: 480, height: 800, landscape: true }, { x: 0.32, y: 0.5 }],
  ])('a new widget in slot %i of %j starts at %j', (slot, ctx, expected) => {
    const p = defaultWidgetPosition(slot, ctx)
    expect(p.x).toBeCloseTo(expected.x, 10)
    expect(p.y).toBeCloseTo(expected.y, 10)
  })
})

describe('values', () => {
  const now = new Date(2026, 0, 2, 9, 5, 3)

  it.each([
    ['cpu_temp', hw(), { text: '64°C', number: 64, unit: '°C' }],
    ['cpu_frequency', hw({ frequency: 4712.5 }), { text: '4713MHz', number: 4713, unit: 'MHz' }],
    ['cpu_fan', hw(), { text: '1200RPM', number: 1200, unit: 'RPM' }],
    ['gpu_frequency', hw({}, [1750.4, 2100]), { text: '1750MHz', number: 1750, unit: 'MHz' }],
    ['gpu_frequency', hw(), { text: '0MHz', number: 0, unit: 'MHz' }],
    ['gpu_power', hw(), { text: '0W', number: 0, unit: 'W' }],
    ['time', hw(), { text: '09:05:03', number: 0, unit: '' }],
  ] as const)('%s', (source, data, expected) => {
    expect(widgetValue(source, data, now)).toEqual(expected)
  })

  it('reads the chosen sensor, not the dashboard, when one is chosen', () => {
    const data = hw()
    data.snapshot = normaliseHardwareData({
      dashboard: { cpu: { temperature: 64 } },
      cpu: { temperature: [{ sensorId: 'HWI_S1_T1_R0', sensorName: 'Package', value: 71.6 }] },
    })
    data.selections.cpu.temperature = 'HWI_S1_T1_R0'
    expect(widgetValue('cpu_temp', data).text).toBe('72°C')
  })

  it.each([
    [0.64, 12, 8],
    [1.3, 12, 12],
    [-0.2, 12, 0],
    [Number.NaN, 20, 0],
    [0.5, 48, 24],
    [1 / 28, 14, 1],
  ])('ratio %d lights %i of %i … ', (ratio, n, lit) => {
    expect(litSegments(ratio, n)).toBe(lit)
  })

  it('measures a value against the maximum', () => {
    expect(widgetRatio(64, 100)).toBe(0.64)
    expect(widgetRatio(130, 100)).toBe(1)
    expect(widgetRatio(5, 0)).toBe(0)
  })
})

describe('boxes', () => {
  it.each([
    ['gauge-01 at 1.5', { style: 'gauge-01', scale: 1.5 }, { x: 185, y: 105, width: 270, height: 270 }],
    ['gauge-05', { style: 'gauge-05' }, { x: 272, y: 146, width: 96, height: 188 }],
    ['progress-02 at 0.5', { style: 'progress-02', scale: 0.5 }, { x: 240, y: 222, width: 160, height: 36 }],
    ['text, not scaled', { style: 'text', fontSize: 20, scale: 2 }, { x: 275, y: 226, width: 90, height: 28 }],
    ['the time at 12', { dataSource: 'time', fontSize: 12 }, { x: 293, y: 231.6, width: 54, height: 16.8 }],
  ])('hit box of %s', (_name, over, expected) => {
    const b = widgetHitBox(widget({ x: 0.5, y: 0.5, ...over }), SCREEN)
    for (const k of ['x', 'y', 'width', 'height'] as const) expect(b[k]).toBeCloseTo(expected[k], 6)
  })

  it('a press finds the first visible widget in slot order', () => {
    const a = widget({ id: 'a', slotIndex: 1, x: 0.5, y: 0.5 })
    const b = widget({ id: 'b', slotIndex: 0, x: 0.55, y: 0.5 })
    const hidden = widget({ id: 'h', slotIndex: 2, x: 0.1, y: 0.1, hidden: true })
    expect(widgetAt([a, b, hidden], SCREEN, 330, 240)?.id).toBe('b')
    expect(widgetAt([a, b], SCREEN, 240, 240)?.id).toBe('a')
    expect(widgetAt([hidden], SCREEN, 64, 48)).toBeNull()
  })

  it.each([
    // 180 x 180 around (320, 240), 4 px more on each side
    ['a gauge', { x: 0.5, y: 0.5 }, { x: 226, y: 146, width: 188, height: 188 }],
    // 201.6 x 67.2 from f = 33.6, rounded outwards
    ['a text of 28', { style: 'text', x: 0.5, y: 0.5 }, { x: 215, y: 202, width: 210, height: 76 }],
    // 80 x 40 at the least
    ['a small time', { dataSource: 'time', fontSize: 12, x: 0.5, y: 0.5 }, { x: 272, y: 216, width: 96, height: 48 }],
    ['a gauge at the corner', { x: 0.05, y: 0.95 }, { x: 0, y: 362, width: 126, height: 118 }],
  ])('patch box of %s', (_name, over, expected) => {
    expect(widgetPatchBox(widget(over), SCREEN)).toEqual(expected)
  })
})

describe('signatures', () => {
  const gauge = widget({ id: 'g', slotIndex: 0, x: 0.25 })
  const clock = widget({ id: 't', dataSource: 'time', slotIndex: 1 })
  const at = (s: number) => new Date(2026, 0, 2, 9, 5, s, 400)

  it('the value key follows the readings and, for a time widget, the second', () => {
    const base = widgetValueSignature([gauge, clock], hw(), at(3))
    expect(base).toBe('g:gauge-01:0.25:0.5:28:1:#ffffff:#c8ccd2:#3d4654:0.640:64|t:text:0.5:0.5:28:#ffffff:09:05:03')
    expect(widgetValueSignature([gauge, clock], hw(), new Date(2026, 0, 2, 9, 5, 3, 900))).toBe(base)
    expect(widgetValueSignature([gauge, clock], hw(), at(4))).not.toBe(base)
    expect(widgetValueSignature([gauge], hw({ temperature: 65 }), at(3))).not.toBe(widgetValueSignature([gauge], hw(), at(3)))
    expect(widgetValueSignature([gauge], hw({ temperature: 64.4 }), at(3))).toBe(widgetValueSignature([gauge], hw(), at(3)))
  })

  it('the dispatch key names the visible widgets and how they look', () => {
    const hidden = widget({ id: 'h', slotIndex: 2, hidden: true })
    expect(widgetDispatchSignature([clock, gauge, hidden])).toBe(
      '0:g:cpu_temp:gauge-01:0.25:0.5:28:1:#ffffff:#c8ccd2:#3d4654:0;1:t:time:text:0.5:0.5:28:1:#ffffff:#c8ccd2:#3d4654:0',
    )
    expect(widgetDispatchSignature([gauge])).toBe(widgetDispatchSignature([{ ...gauge }]))
    expect(widgetDispatchSignature([])).toBe('')
  })
})

describe('native patch push', () => {
  function setup(widgets: TftWidget[]) {
    const sent: { key: string; count: number }[] = []
    let clock = new Date(2026, 0, 2, 9, 5, 3)
    const data = { current: hw() }
    const push = createNativeWidgetPush({
      normalizeKey: (k) => k.trim(),
      widgetsOf: () => widgets,
      hardware: () => data.current,
      buildPatches: (_size, _rot, list) => list.map(() => ({ x: 0, y: 0, width: 1, height: 1, rgba: new Uint8Array(4) })),
      send: async (key, patches) => void sent.push({ key, count: patches.length }),
      now: () => clock,
    })
    return { push, sent, data, tick: (s: number) => (clock = new Date(2026, 0, 2, 9, 5, s)) }
  }

  it('sends only what changed, unless forced', async () => {
    const t = setup([widget({ id: 'g', slotIndex: 0 })])
    await t.push.push(' dev ', 12388, 640, 480, 0)
    await t.push.push('dev', 12388, 640, 480, 0)
    expect(t.sent).toEqual([{ key: 'dev', count: 1 }])
    expect(t.push.changed('dev', 12388)).toBe(false)
    t.data.current = hw({ temperature: 70 })
    expect(t.push.changed('dev', 12388)).toBe(true)
    await t.push.push('dev', 12388, 640, 480, 0)
    await t.push.push('dev', 12388, 640, 480, 0, { force: true })
    expect(t.sent).toHaveLength(3)
    await t.push.push('  ', 12388, 640, 480, 0)
    expect(t.sent).toHaveLength(3)
  })

  it('a time widget is sent again each second; no visible widget sends an empty list every time', async () => {
    const t = setup([widget({ id: 't', dataSource: 'time' })])
    await t.push.push('dev', 1, 640, 480, 0)
    await t.push.push('dev', 1, 640, 480, 0)
    t.tick(4)
    await t.push.push('dev', 1, 640, 480, 0)
    expect(t.sent).toHaveLength(2)
    const none = setup([widget({ hidden: true })])
    await none.push.push('dev', 1, 640, 480, 0)
    await none.push.push('dev', 1, 640, 480, 0)
    expect(none.sent).toEqual([
      { key: 'dev', count: 0 },
      { key: 'dev', count: 0 },
    ])
  })
})

describe('createNativeWidgetRefresh', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  function setup(opts: { pushMs?: number; shouldPush?: () => boolean; fail?: boolean } = {}) {
    vi.useFakeTimers()
    vi.setSystemTime(new Date(2026, 0, 2, 9, 5, 3, 0))
    const t0 = Date.now()
    const pushes: { at: number; force: boolean }[] = []
    const state = { active: true, needs: true }
    const refresh = createNativeWidgetRefresh({
      isActive: () => state.active,
      needsSensorRefresh: () => state.needs,
      shouldPush: opts.shouldPush ?? (() => true),
      pushOverlay: (force) => {
        pushes.push({ at: Date.now() - t0, force })
        if (!opts.pushMs) return opts.fail ? Promise.reject(new Error('gone')) : Promise.resolve()
        return new Promise((resolve) => setTimeout(resolve, opts.pushMs))
      },
    })
    return { refresh, pushes, state }
  }

  it('asks once just after each turn of the second and wakes for nothing in between', async () => {
    const t = setup()
    t.refresh.start()
    // started on the second (9:05:03.000): the timer comes 5 ms after the
    // next turn, and the zero-delay push 1 ms later on the fake clock
    await vi.advanceTimersByTimeAsync(3100)
    expect(t.pushes.map((p) => p.at)).toEqual([1006, 2006, 3006])
    expect(vi.getTimerCount()).toBe(1)
    t.refresh.stop()
    await vi.advanceTimersByTimeAsync(2000)
    expect(t.pushes).toHaveLength(3)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('pushes nothing while the signature holds, inactive, or without widgets; flush forces', async () => {
    const t = setup({ shouldPush: () => false })
    t.refresh.start()
    await vi.advanceTimersByTimeAsync(2000)
    expect(t.pushes).toEqual([])
    t.refresh.flush()
    await vi.advanceTimersByTimeAsync(0)
    expect(t.pushes.map((p) => p.force)).toEqual([true])

    const idle = setup()
    idle.state.active = false
    idle.refresh.start()
    await vi.advanceTimersByTimeAsync(1000)
    idle.state.active = true
    idle.state.needs = false
    idle.refresh.start()
    await vi.advanceTimersByTimeAsync(1000)
    expect(idle.pushes).toEqual([])
  })

  it('a request during a running push runs once after it, keeping a force', async () => {
    const t = setup({ pushMs: 400 })
    t.refresh.start()
    t.refresh.flush()
    await vi.advanceTimersByTimeAsync(10)
    expect(t.pushes).toEqual([{ at: 0, force: true }])
    t.refresh.flush()
    t.refresh.flush()
    await vi.advanceTimersByTimeAsync(10)
    expect(t.pushes).toHaveLength(1)
    // the first ends at 400; the two asked meanwhile run once, at once, forced
    await vi.advanceTimersByTimeAsync(400)
    expect(t.pushes).toEqual([
      { at: 0, force: true },
      { at: 400, force: true },
    ])
    // the turn of the second (1005) asks during the second push: one more
    // push when it ends at 800 would be early; it runs once, at 1006
    await vi.advanceTimersByTimeAsync(700)
    expect(t.pushes.map((p) => p.at)).toEqual([0, 400, 1006])
  })

  it('a failed push is asked for again after the sensor interval, and the seconds go on', async () => {
    const t = setup({ fail: true })
    t.refresh.start()
    await vi.advanceTimersByTimeAsync(2008)
    // the second's push at 1006 fails: asked again 250 ms after each failure
    // (the zero-delay push 1 ms on), and at the turn of the next second
    expect(t.pushes.map((p) => p.at)).toEqual([1006, 1257, 1508, 1759, 2006])
    t.refresh.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(t.pushes).toHaveLength(5)
  })
})

describe('msUntilNextSecond', () => {
  it.each([
    [12_300, 705],
    [12_000, 1005],
    [12_999, 6],
    [-1, 6],
  ])('at %d ms: %d ms', (now, ms) => {
    expect(msUntilNextSecond(now)).toBe(ms)
  })
})
