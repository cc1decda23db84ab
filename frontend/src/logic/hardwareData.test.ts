// Normalisation, metric sources and the dashboard view of the sensor payload.
import { describe, expect, it } from 'vitest'
import {
  EMPTY_TEXT,
  autoSelectMetricSources,
  buildLiveLabels,
  buildMetricOptions,
  cpuFanScore,
  createMetricOptionCache,
  currentMetricValues,
  dashboardView,
  keptDashboardView,
  emptySnapshot,
  isValidCpuFanSelection,
  normaliseCpuFanSelection,
  normaliseHardwareData,
  pickDefaultSource,
  resolveMetricSelections,
  roundReading,
  sensorDisplayLabel,
  sensorValueText,
  type DashboardView,
  type MetricSelections,
} from './hardwareData'

const r = (sensorId: string, sensorName: string, value: number, valueStr?: string) =>
  valueStr === undefined ? { sensorId, sensorName, value } : { sensorId, sensorName, value, valueStr }

function noSelections(): MetricSelections {
  return {
    cpu: { usage: '', power: '', temperature: '', fan: '', frequency: '' },
    gpu: { usage: '', power: '', temperature: '', fan: '' },
  }
}

function apply(sel: MetricSelections, changes: ReturnType<typeof autoSelectMetricSources>): MetricSelections {
  for (const c of changes) (sel[c.group] as Record<string, string>)[c.metric] = c.sensorId
  return sel
}

describe('normalisation', () => {
  it('turns a broken payload into a readable snapshot', () => {
    const snap = normaliseHardwareData({
      cpu: {
        name: '  Ryzen  ',
        model: '   ',
        names: [' a ', '', 3, 'b'],
        temperature: [{ sensorId: ' HWI_S1_T1_R0 ', sensorName: '  ', value: 'hot', valueStr: '  ' }, null],
        usage: 'not a list',
      },
      gpu: null,
      disk: { totalMb: 100, utilization: 'x' },
      memorySummary: { usage: 5, freeMb: null },
      staticInfo: { os: 'x' },
      dashboard: { cpu: { usage: 3 }, gpu: 'nope' },
      metricFans: { cpu: [{ sensorId: '', value: 1 }], gpu: [] },
      other: [{ valueStr: ' Yes ' }],
    })
    expect(snap.cpu.name).toBe('Ryzen')
    expect('model' in snap.cpu).toBe(false)
    expect(snap.cpu.names).toEqual(['a', 'b'])
    expect(snap.cpu.temperature).toEqual([
      { sensorId: 'HWI_S1_T1_R0', sensorName: EMPTY_TEXT, value: 0 },
      { sensorId: '', sensorName: EMPTY_TEXT, value: 0 },
    ])
    expect(snap.cpu.usage).toEqual([])
    expect(snap.gpu.fan).toEqual([])
    expect(snap.disk).toEqual({ totalMb: 100 })
    expect(snap.memorySummary).toEqual({ usage: 5 })
    expect(snap.staticInfo).toEqual({ os: 'x' })
    expect(snap.dashboard.cpu).toEqual({ usage: 3 })
    expect(snap.dashboard.gpu).toEqual({})
    expect(snap.dashboard.cooling).toEqual({})
    // fan entries without an id are dropped, and with them the whole key
    expect('metricFans' in snap).toBe(false)
    expect(snap.other).toEqual([{ sensorId: '', sensorName: EMPTY_TEXT, value: 0, valueStr: 'Yes' }])
  })

  it('starts empty before the first poll', () => {
    const snap = emptySnapshot()
    expect(Object.keys(snap.dashboard)).toEqual(['cpu', 'gpu', 'motherboard', 'memory', 'disk', 'cooling', 'system'])
    expect(snap.disk).toEqual({})
    expect(snap.other).toEqual([])
    for (const key of ['memorySummary', 'staticInfo', 'metricFans']) expect(key in snap).toBe(false)
  })

  it('keeps fan display names, falling back to the sensor name', () => {
    const snap = normaliseHardwareData({
      metricFans: { cpu: [{ sensorId: 'HWI_S3_T3_R0', sensorName: ' Board: CPU Fan ', displayName: ' ', value: 900 }] },
    })
    expect(snap.metricFans?.cpu).toEqual([
      { sensorId: 'HWI_S3_T3_R0', sensorName: 'Board: CPU Fan', displayName: 'Board: CPU Fan', value: 900 },
    ])
  })
})

describe('readings', () => {
  it.each([
    [2.5, 3],
    [-2.5, -2],
    [45.5, 46],
    [1234.4, 1234],
    [-0.2, 0],
    [Number.NaN, 0],
    [undefined, 0],
    ['7', 0],
  ])('roundReading(%s) = %s', (value, expected) => {
    expect(roundReading(value)).toBe(expected)
  })

  it.each([
    [r('HWI_S12_T3_R1', '—', 0), 'S12·T3·R1'],
    [r('hwi_s12_t3_r1', '  ', 0), 'S12·T3·R1'],
    [r('PCPU', '', 0), 'PCPU'],
    [r('HWI_S1_T1_R0', 'CPU Package', 0), 'CPU Package'],
  ])('display label of %j is %s', (reading, label) => {
    expect(sensorDisplayLabel(reading)).toBe(label)
  })

  it.each([
    [r('a', 'x', 45.5), 'temperature', '46°C'],
    [r('a', 'x', 1234.4), 'fan', '1234 RPM'],
    [r('a', 'x', 12.5), 'usage', '13%'],
    [r('a', 'x', 48.7), 'power', '49W'],
    [r('a', 'x', 4850.3), 'frequency', '4850 MHz'],
    [r('a', 'x', 1, 'Yes'), 'temperature', 'Yes'],
  ] as const)('reading text of %j as %s is %s', (reading, metric, text) => {
    expect(sensorValueText(reading, metric)).toBe(text)
  })
})

describe('CPU fan score', () => {
  it.each([
    ['Nuvoton NCT6798D: CPU Fan', 100],
    ['Nuvoton NCT6798D: CPU_FAN', 100],
    ['Nuvoton NCT6798D: CPU_OPT', 88],
    ['Nuvoton NCT6798D: CPU Fan 2', 92],
    ['ITE: CPUFANIN0', 95],
    ['ITE: OPTFANIN', 92],
    ['Board: CPU Fan (Left)', 90],
    ['Board: Processor Fan', 85],
    ['Board: Fan CPU side', 80],
    ['Board: cpufan', 80],
    ['Board: CPU', 50],
    ['Pump', -1],
    ['Board: CPU Fan AIO', -1],
    ['Board: Chassis Fan 1', -1],
  ])('%s scores %i', (name, score) => {
    expect(cpuFanScore(name)).toBe(score)
  })
})

// A desktop with CPU temperatures, power, two CPU fan candidates and a pump.
function desktop(extra: Record<string, unknown> = {}) {
  return normaliseHardwareData({
    cpu: {
      usage: [r('HWI_S2_T7_R0', 'Total CPU Usage', 12.5)],
      temperature: [r('HWI_S2_T1_R1', 'Core Max', 70), r('HWI_S2_T1_R0', 'CPU Package', 61)],
      power: [r('HWI_S2_T5_R1', 'Core Power', 20), r('HWI_S2_T5_R0', 'CPU Package Power', 48.7)],
      frequency: [r('HWI_S2_T6_R0', 'Core 0 Clock', 4850.3)],
      fan: [r('HWI_S3_T3_R0', 'Nuvoton NCT6798D: CPU Fan', 1200)],
    },
    motherboard: {
      temperature: [r('HWI_S3_T1_R0', 'Board', 40)],
      fan: [r('HWI_S3_T3_R1', 'Nuvoton NCT6798D: CPU_OPT', 1500), r('HWI_S3_T3_R2', 'Nuvoton NCT6798D: Pump', 3000)],
    },
    gpu: {
      usage: [r('HWI_S6_T7_R0', 'GPU Utilization', 7)],
      temperature: [r('HWI_S6_T1_R0', 'GPU Temperature', 52), r('HWI_S6_T1_R1', 'Hot Spot', 63.4)],
      power: [r('HWI_S6_T5_R0', 'GPU Power', 24.6)],
      fan: [r('HWI_S6_T3_R0', 'GPU: GPU Fan', 800), r('HWI_S6_T2_R0', 'GPU: not a fan', 1)],
    },
    dashboard: {
      cpu: { name: 'Ryzen', cores: 8, usage: 1, temperature: 2, power: 3, frequency: 4, fan: 5 },
      gpu: { name: ' RTX ', bus: 'PCIe', usage: 6, temperature: 7, power: 8, fan: 9 },
    },
    ...extra,
  })
}

describe('metric sources', () => {
  it('offers the candidates of each metric with their labels', () => {
    const snap = desktop()
    const options = buildMetricOptions(snap)
    expect(options.cpu.temperature.map((o) => o.value)).toEqual(['HWI_S2_T1_R1', 'HWI_S2_T1_R0'])
    // CPU fans: cpu.fan then motherboard.fan, type 3 only, labelled after the last colon
    expect(options.cpu.fan).toEqual([
      { value: 'HWI_S3_T3_R0', label: 'CPU Fan' },
      { value: 'HWI_S3_T3_R1', label: 'CPU_OPT' },
      { value: 'HWI_S3_T3_R2', label: 'Pump' },
    ])
    expect(options.gpu.fan.map((o) => o.value)).toEqual(['HWI_S6_T3_R0'])
    const live = buildLiveLabels(snap, options)
    expect(live.cpu.fan['HWI_S3_T3_R1']).toBe('1500 RPM · CPU_OPT')
    expect(live.cpu.temperature['HWI_S2_T1_R0']).toBe('61°C · CPU Package')
  })

  it('prefers metricFans for the fan candidates, with their display names', () => {
    const snap = desktop({
      metricFans: {
        cpu: [
          { sensorId: 'HWI_S3_T3_R2', sensorName: 'x AIO Pump', displayName: 'AIO Pump', value: 2650 },
          { sensorId: 'HWI_S3_T3_R0', sensorName: 'x CPU Fan', displayName: 'CPU Fan', value: 1180 },
          { sensorId: 'HWI_S3_T2_R5', sensorName: 'x volts', displayName: 'v', value: 1 },
        ],
      },
    })
    const options = buildMetricOptions(snap)
    expect(options.cpu.fan).toEqual([
      { value: 'HWI_S3_T3_R2', label: 'AIO Pump' },
      { value: 'HWI_S3_T3_R0', label: 'CPU Fan' },
    ])
    expect(pickDefaultSource(snap, 'cpu', 'fan', options.cpu.fan)).toBe('HWI_S3_T3_R0')
  })

  it('rebuilds the option table only when some candidate id changes', () => {
    const cache = createMetricOptionCache()
    const first = cache(desktop())
    const warmer = desktop()
    warmer.cpu.temperature[0].value = 99
    warmer.cpu.temperature[0].sensorName = 'renamed'
    expect(cache(warmer)).toBe(first)
    const more = desktop()
    more.gpu.usage.push(r('HWI_S6_T7_R1', 'Video Engine', 1))
    const rebuilt = cache(more)
    expect(rebuilt).not.toBe(first)
    expect(rebuilt.gpu.usage).toHaveLength(2)
  })
})

describe('automatic choice', () => {
  it.each([
    ['package temperature over the first', 'temperature', desktop(), 'HWI_S2_T1_R0'],
    [
      'the hottest DTS core without a package reading, never the distance to TjMAX',
      'temperature',
      desktop({
        cpu: {
          temperature: [
            r('HWI_S2_T1_R0', 'Core Max', 90),
            r('HWI_S2_T1_R1', 'Core #0 (DTS)', 55),
            r('HWI_S2_T1_R2', 'Core #1 (DTS)', 61),
            r('HWI_S2_T1_R3', 'Core #1 Distance to TjMAX (DTS)', 95),
          ],
        },
      }),
      'HWI_S2_T1_R2',
    ],
    ['package power', 'power', desktop(), 'HWI_S2_T5_R0'],
    ['the best scoring fan, never the pump', 'fan', desktop(), 'HWI_S3_T3_R0'],
    [
      'the faster of two equal scores',
      'fan',
      desktop({
        cpu: { fan: [r('HWI_S3_T3_R0', 'A: CPU Fan', 900), r('HWI_S3_T3_R1', 'B: CPU Fan', 1300)] },
        motherboard: {},
      }),
      'HWI_S3_T3_R1',
    ],
    [
      'the first fan when none scores',
      'fan',
      desktop({ cpu: { fan: [r('HWI_S3_T3_R4', 'Pump', 3000), r('HWI_S3_T3_R5', 'Chassis', 1)] }, motherboard: {} }),
      'HWI_S3_T3_R4',
    ],
    ['the first usage', 'usage', desktop(), 'HWI_S2_T7_R0'],
  ] as const)('CPU: %s', (_name, metric, snap, expected) => {
    expect(pickDefaultSource(snap, 'cpu', metric, buildMetricOptions(snap).cpu[metric])).toBe(expected)
  })

  it('leaves automatic (empty) sources to follow the automatic choice; replaces vanished choices', () => {
    const snap = desktop()
    const options = buildMetricOptions(snap)
    // Nothing stored is written: an empty source is the user's "automatic".
    expect(autoSelectMetricSources(snap, noSelections(), options)).toEqual([])
    expect(autoSelectMetricSources(snap, noSelections(), options, true)).toEqual([])
    // In effect, each reads what the automatic choice names; the CPU fan,
    // without metricFans, stays with the dashboard.
    const auto = {
      cpu: { usage: 'HWI_S2_T7_R0', power: 'HWI_S2_T5_R0', temperature: 'HWI_S2_T1_R0', fan: '', frequency: 'HWI_S2_T6_R0' },
      gpu: { usage: 'HWI_S6_T7_R0', power: 'HWI_S6_T5_R0', temperature: 'HWI_S6_T1_R0', fan: 'HWI_S6_T3_R0' },
    }
    expect(resolveMetricSelections(snap, noSelections(), options)).toEqual(auto)
    expect(resolveMetricSelections(snap, noSelections())).toEqual(auto)
    const sel = structuredClone(auto)
    sel.gpu.temperature = 'hwi_s6_t1_r1'
    sel.cpu.temperature = 'HWI_S9_T1_R9'
    const changes = autoSelectMetricSources(snap, sel, options)
    expect(changes).toEqual([{ group: 'cpu', metric: 'temperature', sensorId: 'HWI_S2_T1_R0' }])
    // force re-picks every chosen source with candidates; automatic ones stay automatic
    sel.gpu.usage = ''
    const forced = apply(structuredClone(sel), autoSelectMetricSources(snap, sel, options, true))
    expect(forced.gpu.temperature).toBe('HWI_S6_T1_R0')
    expect(forced.gpu.usage).toBe('')
    expect(forced.cpu.fan).toBe('')
    // A chosen source is kept as chosen, whatever the automatic choice says.
    expect(resolveMetricSelections(snap, { ...auto, cpu: { ...auto.cpu, temperature: 'hwi_s6_t1_r1' } }).cpu.temperature).toBe(
      'hwi_s6_t1_r1',
    )
  })

  it('an automatic source follows the sensors: a new package reading takes over at once', () => {
    const before = desktop()
    const after = desktop({
      cpu: {
        temperature: [r('HWI_S2_T1_R0', 'Core Max', 70), r('HWI_S2_T1_R5', 'CPU Package', 66)],
      },
    })
    expect(resolveMetricSelections(before, noSelections()).cpu.temperature).toBe('HWI_S2_T1_R0')
    expect(resolveMetricSelections(after, noSelections()).cpu.temperature).toBe('HWI_S2_T1_R5')
    expect(currentMetricValues(after, noSelections()).cpu.temperature).toBe(66)
  })

  it('rewrites a CPU fan source to its fan-type twin, and replaces an invalid one when metricFans exist', () => {
    const fans = {
      metricFans: { cpu: [{ sensorId: 'HWI_S3_T3_R0', sensorName: 'x CPU Fan', displayName: 'CPU Fan', value: 1180 }] },
    }
    const snap = desktop(fans)
    const options = buildMetricOptions(snap)
    const sel = noSelections()
    sel.cpu.fan = 'HWI_S3_T1_R0'
    expect(normaliseCpuFanSelection(snap, sel.cpu.fan)).toBe('HWI_S3_T3_R0')
    expect(autoSelectMetricSources(snap, sel, options).filter((c) => c.group === 'cpu' && c.metric === 'fan')).toEqual([
      { group: 'cpu', metric: 'fan', sensorId: 'HWI_S3_T3_R0' },
    ])
    sel.cpu.fan = 'HWI_S9_T3_R9'
    expect(isValidCpuFanSelection(snap, sel.cpu.fan)).toBe(false)
    expect(autoSelectMetricSources(snap, sel, options).filter((c) => c.group === 'cpu' && c.metric === 'fan')).toEqual([
      { group: 'cpu', metric: 'fan', sensorId: 'HWI_S3_T3_R0' },
    ])
    // without metricFans a stored choice is never replaced
    const plain = desktop()
    expect(autoSelectMetricSources(plain, sel, buildMetricOptions(plain)).some((c) => c.group === 'cpu' && c.metric === 'fan')).toBe(false)
  })
})

describe('values and the dashboard view', () => {
  it('reads chosen sources, automatic ones, the dashboard where nothing can be chosen, and 0 for a vanished source', () => {
    const snap = desktop()
    const sel = noSelections()
    // Automatic: the automatic choice's readings; the CPU fan (no metricFans) from the dashboard.
    expect(currentMetricValues(snap, sel)).toEqual({
      cpu: { usage: 13, temperature: 61, power: 49, frequency: 4850, fan: 5 },
      gpu: { usage: 7, temperature: 52, power: 25, fan: 800 },
    })
    // No readings at all: the dashboard's values.
    expect(currentMetricValues(desktop({ cpu: {}, gpu: {}, motherboard: {} }), sel)).toEqual({
      cpu: { usage: 1, temperature: 2, power: 3, frequency: 4, fan: 5 },
      gpu: { usage: 6, temperature: 7, power: 8, fan: 9 },
    })
    sel.cpu.temperature = 'hwi_s2_t1_r0'
    sel.cpu.power = 'HWI_S9_T5_R9'
    sel.gpu.fan = 'HWI_S6_T3_R0'
    // a CPU fan source counts only while it is a valid CPU fan
    sel.cpu.fan = 'HWI_S3_T3_R1'
    const v = currentMetricValues(snap, sel)
    expect(v.cpu).toMatchObject({ temperature: 61, power: 0, fan: 1500 })
    expect(v.gpu.fan).toBe(800)
    sel.cpu.fan = 'HWI_S6_T3_R0'
    expect(currentMetricValues(snap, sel).cpu.fan).toBe(5)
  })

  it('shows the dash for missing texts and 0 for missing numbers', () => {
    const view = dashboardView(
      normaliseHardwareData({
        staticInfo: { cpu: ' From Static ', motherboard: 'Board X' },
        dashboard: {
          cpu: { logical: 16 },
          gpu: { name: '   ' },
          memory: { name: 'DDR5', usage: 34, totalGb: 32 },
          system: { os: 'System:  Windows 11 Pro', build: ' 26100 ' },
        },
      }),
      noSelections(),
    )
    expect(view.cpu).toMatchObject({ name: 'From Static', cores: 0, coresText: EMPTY_TEXT, logical: 16, logicalText: '16' })
    expect(view.gpu).toEqual({ name: EMPTY_TEXT, bus: EMPTY_TEXT, usage: 0, temperature: 0, fan: 0, power: 0 })
    expect(view.motherboard.name).toBe('Board X')
    expect(view.memory).toEqual({ name: 'DDR5', usage: 34, usedGb: 0, freeGb: 0, totalGb: 32 })
    expect(view.disk.name).toBe(EMPTY_TEXT)
    expect(view.system).toEqual({ os: 'Windows 11 Pro', build: '26100', arch: EMPTY_TEXT })
    expect(dashboardView(normaliseHardwareData({ dashboard: { system: { os: 'system:' } } }), noSelections()).system.os).toBe(
      'system:',
    )
  })

  it('keeps the last view while a poll changes nothing it shows', () => {
    const snap = (usage: unknown, name = 'DDR5') =>
      dashboardView(normaliseHardwareData({ dashboard: { memory: { name, usage, totalGb: 32 } } }), noSelections())
    const last = snap(34)
    const cases: [string, DashboardView | undefined, DashboardView, DashboardView][] = [
      ['no view yet', undefined, last, last],
      ['the same readings', last, snap(34), last],
      ['a reading moved', last, snap(35), snap(35)],
      ['a name changed', last, snap(34, 'DDR4'), snap(34, 'DDR4')],
      ['a reading became unreadable', last, snap('n/a'), snap('n/a')],
    ]
    for (const [what, before, next, expected] of cases) {
      const kept = keptDashboardView(before, next)
      expect(kept, what).toEqual(expected)
      expect(kept === before, what).toBe(expected === last && before === last)
    }
  })
})
