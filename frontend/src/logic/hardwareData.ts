// The sensor payload as the pages use it: normalised once per poll, then read
// through the metric sources the user (or the automatic choice) picked.
// Framework-free: every rule here is tested on its own.

export const EMPTY_TEXT = '—'
export const FAN_READING_TYPE = 3

export interface Reading {
  sensorId: string
  sensorName: string
  value: number
  valueStr?: string
}

export interface FanReading {
  sensorId: string
  sensorName: string
  displayName: string
  value: number
}

export const READING_LISTS = ['temperature', 'usage', 'power', 'frequency', 'voltage', 'fan', 'other'] as const
export type ReadingList = (typeof READING_LISTS)[number]

export interface SensorGroup extends Record<ReadingList, Reading[]> {
  name?: string
  manufacturer?: string
  model?: string
  busType?: string
  names: string[]
}

export type SensorGroupName = 'cpu' | 'gpu' | 'motherboard' | 'memory'
export const SENSOR_GROUPS: readonly SensorGroupName[] = ['cpu', 'gpu', 'motherboard', 'memory']
export const DASHBOARD_KEYS = ['cpu', 'gpu', 'motherboard', 'memory', 'disk', 'cooling', 'system'] as const
export type DashboardKey = (typeof DASHBOARD_KEYS)[number]

export interface HardwareSnapshot extends Record<SensorGroupName, SensorGroup> {
  disk: { totalMb?: number; utilization?: number }
  memorySummary?: { usage?: number; usedMb?: number; freeMb?: number }
  staticInfo?: Record<string, unknown>
  dashboard: Record<DashboardKey, Record<string, unknown>>
  metricFans?: { cpu?: FanReading[]; gpu?: FanReading[] }
  other: Reading[]
}

export const CPU_METRICS = ['usage', 'power', 'temperature', 'fan', 'frequency'] as const
export const GPU_METRICS = ['usage', 'power', 'temperature', 'fan'] as const
export type CpuMetric = (typeof CPU_METRICS)[number]
export type GpuMetric = (typeof GPU_METRICS)[number]
export type MetricGroup = 'cpu' | 'gpu'
export type Metric = CpuMetric | GpuMetric
export const METRICS_OF: { cpu: readonly CpuMetric[]; gpu: readonly GpuMetric[] } = {
  cpu: CPU_METRICS,
  gpu: GPU_METRICS,
}

/** The chosen sensor id per metric; the empty text means "automatic": the application chooses. */
export interface MetricSelections {
  cpu: Record<CpuMetric, string>
  gpu: Record<GpuMetric, string>
}

/** Whole numbers: percent, °C, W, MHz, RPM. */
export interface MetricValues {
  cpu: { usage: number; temperature: number; power: number; frequency: number; fan: number }
  gpu: { usage: number; temperature: number; power: number; fan: number }
}

export interface MetricOption {
  value: string
  label: string
}
export type MetricOptionTable = { cpu: Record<CpuMetric, MetricOption[]>; gpu: Record<GpuMetric, MetricOption[]> }
export type MetricLiveLabels = {
  cpu: Record<CpuMetric, Record<string, string>>
  gpu: Record<GpuMetric, Record<string, string>>
}

// ---- normalisation ----

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function trimmedText(v: unknown): string | undefined {
  if (typeof v !== 'string') return undefined
  const t = v.trim()
  return t === '' ? undefined : t
}

function numberOr0(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function optionalNumber(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined
}

function normaliseReading(raw: unknown): Reading {
  const r = isRecord(raw) ? raw : {}
  const out: Reading = {
    sensorId: typeof r.sensorId === 'string' ? r.sensorId.trim() : '',
    sensorName: trimmedText(r.sensorName) ?? EMPTY_TEXT,
    value: numberOr0(r.value),
  }
  const valueStr = trimmedText(r.valueStr)
  if (valueStr !== undefined) out.valueStr = valueStr
  return out
}

function readingList(raw: unknown): Reading[] {
  return Array.isArray(raw) ? raw.map(normaliseReading) : []
}

function normaliseGroup(raw: unknown): SensorGroup {
  const g = isRecord(raw) ? raw : {}
  const out = { names: [] as string[] } as SensorGroup
  for (const key of ['name', 'manufacturer', 'model', 'busType'] as const) {
    const t = trimmedText(g[key])
    if (t !== undefined) out[key] = t
  }
  if (Array.isArray(g.names)) {
    for (const n of g.names) {
      const t = trimmedText(n)
      if (t !== undefined) out.names.push(t)
    }
  }
  for (const list of READING_LISTS) out[list] = readingList(g[list])
  return out
}

function normaliseFan(raw: unknown): FanReading | null {
  const r = isRecord(raw) ? raw : {}
  const sensorId = typeof r.sensorId === 'string' ? r.sensorId.trim() : ''
  if (sensorId === '') return null
  const sensorName = typeof r.sensorName === 'string' ? r.sensorName.trim() : ''
  return {
    sensorId,
    sensorName,
    displayName: trimmedText(r.displayName) ?? sensorName,
    value: numberOr0(r.value),
  }
}

function fanList(raw: unknown): FanReading[] {
  if (!Array.isArray(raw)) return []
  return raw.map(normaliseFan).filter((f): f is FanReading => f !== null)
}

function pickNumbers<K extends string>(raw: unknown, keys: readonly K[]): Partial<Record<K, number>> {
  const out: Partial<Record<K, number>> = {}
  if (!isRecord(raw)) return out
  for (const k of keys) {
    const n = optionalNumber(raw[k])
    if (n !== undefined) out[k] = n
  }
  return out
}

export function emptySnapshot(): HardwareSnapshot {
  return normaliseHardwareData({})
}

/** Any payload, however broken, becomes a snapshot the pages can read. */
export function normaliseHardwareData(payload: unknown): HardwareSnapshot {
  const p = isRecord(payload) ? payload : {}
  const dashboardIn = isRecord(p.dashboard) ? p.dashboard : {}
  const dashboard = {} as HardwareSnapshot['dashboard']
  for (const key of DASHBOARD_KEYS) dashboard[key] = isRecord(dashboardIn[key]) ? { ...dashboardIn[key] } : {}
  const snap: HardwareSnapshot = {
    cpu: normaliseGroup(p.cpu),
    gpu: normaliseGroup(p.gpu),
    motherboard: normaliseGroup(p.motherboard),
    memory: normaliseGroup(p.memory),
    disk: pickNumbers(p.disk, ['totalMb', 'utilization'] as const),
    dashboard,
    other: readingList(p.other),
  }
  if (isRecord(p.memorySummary)) snap.memorySummary = pickNumbers(p.memorySummary, ['usage', 'usedMb', 'freeMb'])
  if (isRecord(p.staticInfo)) snap.staticInfo = p.staticInfo
  if (isRecord(p.metricFans)) {
    const cpu = fanList(p.metricFans.cpu)
    const gpu = fanList(p.metricFans.gpu)
    if (cpu.length || gpu.length) {
      snap.metricFans = {}
      if (cpu.length) snap.metricFans.cpu = cpu
      if (gpu.length) snap.metricFans.gpu = gpu
    }
  }
  return snap
}

// ---- readings and their texts ----

/** Nearest whole number, halves upwards (2.5 → 3, −2.5 → −2); 0 for anything not a finite number. */
export function roundReading(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0
  return Math.round(value) + 0
}

const SENSOR_ID = /^HWI_S(\d+)_T(\d+)_R(\d+)$/i

function sameId(a: string, b: string): boolean {
  return a.trim().toUpperCase() === b.trim().toUpperCase()
}

export function readingTypeOf(id: string): number | null {
  const m = SENSOR_ID.exec(id.trim())
  return m ? Number(m[2]) : null
}

export function isFanId(id: string): boolean {
  return readingTypeOf(id) === FAN_READING_TYPE
}

/** The same sensor and index as a fan reading (type 3), in upper case; null for an id of another form. */
export function toFanTypeId(id: string): string | null {
  const m = SENSOR_ID.exec(id.trim())
  return m ? `HWI_S${m[1]}_T${FAN_READING_TYPE}_R${m[3]}` : null
}

export function sensorDisplayLabel(r: { sensorId: string; sensorName: string }): string {
  const name = r.sensorName.trim()
  if (name !== '' && name !== EMPTY_TEXT) return name
  const m = SENSOR_ID.exec(r.sensorId.trim())
  return m ? `S${m[1]}·T${m[2]}·R${m[3]}` : r.sensorId
}

const UNIT_OF: Record<Metric, string> = {
  temperature: '°C',
  usage: '%',
  power: 'W',
  fan: ' RPM',
  frequency: ' MHz',
}

export function sensorValueText(r: { value: number; valueStr?: string }, metric: Metric): string {
  return r.valueStr ?? `${roundReading(r.value)}${UNIT_OF[metric]}`
}

function metricFansOf(snap: HardwareSnapshot, group: MetricGroup): FanReading[] {
  return snap.metricFans?.[group] ?? []
}

export function fanDisplayName(snap: HardwareSnapshot, group: MetricGroup, r: Reading | FanReading): string {
  const entry = metricFansOf(snap, group).find((f) => sameId(f.sensorId, r.sensorId))
  if (entry && entry.displayName !== '') return entry.displayName
  const colon = r.sensorName.lastIndexOf(':')
  if (colon >= 0) {
    const tail = r.sensorName.slice(colon + 1).trim()
    if (tail !== '') return tail
  }
  return sensorDisplayLabel(r)
}

/** The first reading with this id, in the fixed search order of groups and lists. */
export function findSensorById(snap: HardwareSnapshot, id: string): Reading | undefined {
  if (id.trim() === '') return undefined
  for (const group of SENSOR_GROUPS) {
    for (const list of ['usage', 'temperature', 'power', 'frequency', 'voltage', 'fan', 'other'] as const) {
      const hit = snap[group][list].find((r) => sameId(r.sensorId, id))
      if (hit) return hit
    }
  }
  return snap.other.find((r) => sameId(r.sensorId, id))
}

function readingOfId(snap: HardwareSnapshot, id: string): number {
  const r = findSensorById(snap, id)
  return r ? roundReading(r.value) : 0
}

// ---- candidates and options ----

type Candidate = Reading | FanReading

function uniqueFans(list: Candidate[]): Candidate[] {
  const seen = new Set<string>()
  const out: Candidate[] = []
  for (const r of list) {
    const key = r.sensorId.trim().toUpperCase()
    if (!isFanId(r.sensorId) || seen.has(key)) continue
    seen.add(key)
    out.push(r)
  }
  return out
}

/** The readings that may feed one metric, in the order they are offered. */
export function metricCandidates(snap: HardwareSnapshot, group: MetricGroup, metric: Metric): Candidate[] {
  if (metric !== 'fan') return snap[group][metric]
  const fans = metricFansOf(snap, group).filter((f) => isFanId(f.sensorId))
  if (fans.length) return fans
  if (group === 'cpu') return uniqueFans([...snap.cpu.fan, ...snap.motherboard.fan])
  return snap.gpu.fan.filter((r) => isFanId(r.sensorId))
}

function candidateLabel(snap: HardwareSnapshot, group: MetricGroup, metric: Metric, r: Candidate): string {
  return metric === 'fan' ? fanDisplayName(snap, group, r) : sensorDisplayLabel(r)
}

function optionsFor(snap: HardwareSnapshot, group: MetricGroup, metric: Metric): MetricOption[] {
  const taken = new Set<string>()
  const out: MetricOption[] = []
  for (const r of metricCandidates(snap, group, metric)) {
    const id = r.sensorId.trim()
    if (id === '' || taken.has(id)) continue
    taken.add(id)
    out.push({ value: id, label: candidateLabel(snap, group, metric, r) })
  }
  return out
}

function forEachMetric(fn: (group: MetricGroup, metric: Metric) => void): void {
  for (const metric of CPU_METRICS) fn('cpu', metric)
  for (const metric of GPU_METRICS) fn('gpu', metric)
}

/** One text per metric naming every candidate id, in order: the option table's identity. */
export function candidateSignature(snap: HardwareSnapshot): string {
  const parts: string[] = []
  forEachMetric((group, metric) => {
    parts.push(`${group}.${metric}=${metricCandidates(snap, group, metric).map((r) => r.sensorId.trim()).join(',')}`)
  })
  return parts.join('|')
}

export function buildMetricOptions(snap: HardwareSnapshot): MetricOptionTable {
  const table = { cpu: {}, gpu: {} } as MetricOptionTable
  forEachMetric((group, metric) => {
    ;(table[group] as Record<Metric, MetricOption[]>)[metric] = optionsFor(snap, group, metric)
  })
  return table
}

/**
 * The option table, rebuilt only when some metric's candidate ids change, so
 * an open drop-down keeps its entries while the readings move.
 */
export function createMetricOptionCache(): (snap: HardwareSnapshot) => MetricOptionTable {
  let signature: string | null = null
  let table: MetricOptionTable | null = null
  return (snap) => {
    const sig = candidateSignature(snap)
    if (table === null || sig !== signature) {
      signature = sig
      table = buildMetricOptions(snap)
    }
    return table
  }
}

export function buildLiveLabels(snap: HardwareSnapshot, options: MetricOptionTable): MetricLiveLabels {
  const out = { cpu: {}, gpu: {} } as MetricLiveLabels
  forEachMetric((group, metric) => {
    const candidates = metricCandidates(snap, group, metric)
    const labels: Record<string, string> = {}
    for (const option of (options[group] as Record<Metric, MetricOption[]>)[metric]) {
      const r = candidates.find((c) => c.sensorId.trim() === option.value)
      if (r) labels[option.value] = `${sensorValueText(r, metric)} · ${option.label}`
    }
    ;(out[group] as Record<Metric, Record<string, string>>)[metric] = labels
  })
  return out
}

// ---- automatic choice ----

/** How much a sensor name looks like the CPU fan; −1 never wins. */
export function cpuFanScore(name: string): number {
  const t = name.toLowerCase()
  const colon = t.lastIndexOf(':')
  const s = colon >= 0 ? t.slice(colon + 1).trim() : t
  const any = (text: string, words: string[]) => words.some((w) => text.includes(w))
  if (any(t, ['pump', 'aio', 'water', 'liquid'])) return -1
  if (t.includes('cpufanin')) return 95
  if (any(t, ['optfanin', 'cpuoptin', 'auxfanin', 'cpu_fan2', 'cpu fan 2'])) return 92
  if (s === 'cpu fan' || s === 'cpu_fan') return 100
  if (s.startsWith('cpu fan')) return 90
  if ((s.includes('cpu') && s.includes('opt')) || any(t, ['cpuopt', 'cpu opt', 'cpu_opt', 'opt fan'])) return 88
  if (s.includes('processor fan')) return 85
  if (s.includes('cpu') && s.includes('fan')) return 80
  if (s.includes('cpufan')) return 75
  if (s === 'cpu' || any(t, ['cpu_opt', 'cpuopt', 'cpu fan', 'cpu_fan', 'cpufanin', 'optfanin', 'processor fan'])) {
    return 50
  }
  return -1
}

function candidateOf(candidates: Candidate[], id: string): Candidate | undefined {
  return candidates.find((c) => c.sensorId.trim() === id)
}

function nameOf(c: Candidate | undefined): string {
  if (!c) return ''
  return c.sensorName !== '' ? c.sensorName : 'displayName' in c ? c.displayName : ''
}

export function pickDefaultSource(
  snap: HardwareSnapshot,
  group: MetricGroup,
  metric: Metric,
  options: MetricOption[],
): string {
  if (options.length === 0) return ''
  const first = options[0].value
  if (group === 'gpu' || metric === 'usage' || metric === 'frequency') return first
  const candidates = metricCandidates(snap, group, metric)
  const lowerName = (id: string) => nameOf(candidateOf(candidates, id)).toLowerCase()
  if (metric === 'power') {
    const pkg = options.find((o) => {
      const id = o.value.toUpperCase()
      return lowerName(o.value).includes('package') || id === 'PCPUPKG' || id === 'PCPU'
    })
    return (pkg ?? options.find((o) => o.label.toLowerCase().includes('package')))?.value ?? first
  }
  if (metric === 'temperature') {
    const pkg = options.find((o) => lowerName(o.value).includes('package'))
    if (pkg) return pkg.value
    let best: Candidate | undefined
    for (const c of candidates) {
      const n = nameOf(c).toLowerCase()
      const core = n.includes('dts') && n.includes('core') && !n.includes('distance') && !n.includes('tjmax')
      if (!n.includes('package') && !core) continue
      if (!best || c.value > best.value) best = c
    }
    return best ? best.sensorId.trim() : first
  }
  // fan
  let best: { id: string; score: number; value: number } | undefined
  for (const o of options) {
    if (!isFanId(o.value)) continue
    const c = candidateOf(candidates, o.value)
    if (!c) continue
    const score = cpuFanScore(nameOf(c))
    if (score < 0) continue
    if (!best || score > best.score || (score === best.score && c.value > best.value)) {
      best = { id: o.value, score, value: c.value }
    }
  }
  if (best) return best.id
  return options.find((o) => isFanId(o.value))?.value ?? first
}

// ---- the CPU fan selection ----

function cpuFanTarget(id: string): string | null {
  const trimmed = id.trim()
  return isFanId(trimmed) ? trimmed : toFanTypeId(trimmed)
}

export function isValidCpuFanSelection(snap: HardwareSnapshot, id: string): boolean {
  if (id.trim() === '') return false
  const f = cpuFanTarget(id)
  if (f === null) return false
  if (metricFansOf(snap, 'cpu').some((x) => sameId(x.sensorId, f))) return true
  const found = findSensorById(snap, f)
  if (!found || !isFanId(found.sensorId)) return false
  return [...snap.cpu.fan, ...snap.motherboard.fan].some((r) => sameId(r.sensorId, f))
}

export function normaliseCpuFanSelection(snap: HardwareSnapshot, id: string): string {
  const trimmed = id.trim()
  if (trimmed === '' || isFanId(trimmed)) return trimmed
  const rewritten = toFanTypeId(trimmed)
  return rewritten !== null && isValidCpuFanSelection(snap, rewritten) ? rewritten : trimmed
}

export function cpuFanSelectionReading(snap: HardwareSnapshot, id: string): number {
  if (id.trim() === '') return 0
  const n = normaliseCpuFanSelection(snap, id)
  const entry = metricFansOf(snap, 'cpu').find((f) => sameId(f.sensorId, n))
  if (entry) return roundReading(entry.value)
  const found = findSensorById(snap, n)
  return found && isFanId(found.sensorId) ? roundReading(found.value) : 0
}

export interface SelectionChange {
  group: MetricGroup
  metric: Metric
  sensorId: string
}

function hasOption(options: MetricOption[], id: string): boolean {
  return id.trim() !== '' && options.some((o) => sameId(o.value, id))
}

/**
 * Corrects the stored metric sources from a snapshot; `force` re-picks every
 * chosen source that has candidates. An empty source is the user's
 * "automatic" and stays empty: it follows the automatic choice at every
 * reading (`resolveMetricSelections`) instead of being pinned to the sensor
 * that choice named once. Returns the writes to make, in order (the caller
 * stores them).
 */
export function autoSelectMetricSources(
  snap: HardwareSnapshot,
  selections: MetricSelections,
  options: MetricOptionTable,
  force = false,
): SelectionChange[] {
  const changes: SelectionChange[] = []
  const store = (group: MetricGroup, metric: Metric, sensorId: string) => changes.push({ group, metric, sensorId })
  for (const metric of CPU_METRICS) {
    const opts = options.cpu[metric]
    const stored = selections.cpu[metric] ?? ''
    if (stored.trim() === '') continue
    if (metric === 'fan') {
      const hasFans = metricFansOf(snap, 'cpu').length > 0
      if (force) {
        if (hasFans && opts.length) store('cpu', metric, pickDefaultSource(snap, 'cpu', metric, opts))
      } else {
        const normalised = normaliseCpuFanSelection(snap, stored)
        if (normalised !== stored) store('cpu', metric, normalised)
        if (hasFans && opts.length && !isValidCpuFanSelection(snap, normalised)) {
          store('cpu', metric, pickDefaultSource(snap, 'cpu', metric, opts))
        }
      }
      continue
    }
    if (opts.length && (force || !hasOption(opts, stored))) store('cpu', metric, pickDefaultSource(snap, 'cpu', metric, opts))
  }
  for (const metric of GPU_METRICS) {
    const opts = options.gpu[metric]
    const stored = selections.gpu[metric] ?? ''
    if (stored.trim() === '') continue
    if (opts.length && (force || !hasOption(opts, stored))) {
      store('gpu', metric, pickDefaultSource(snap, 'gpu', metric, opts))
    }
  }
  return changes
}

/**
 * The sources in effect: each chosen one as it is, each automatic (empty)
 * one as the automatic choice of this snapshot would name it, or empty when
 * there is nothing to choose from (the CPU fan also without the fan list
 * of the CPU), where the dashboard's own value is read.
 */
export function resolveMetricSelections(
  snap: HardwareSnapshot,
  selections: MetricSelections,
  options?: MetricOptionTable,
): MetricSelections {
  const out = { cpu: { ...selections.cpu }, gpu: { ...selections.gpu } } as MetricSelections
  forEachMetric((group, metric) => {
    const record = out[group] as Record<string, string>
    if ((record[metric] ?? '').trim() !== '') return
    // Built only when some source is automatic.
    options ??= buildMetricOptions(snap)
    const opts = (options[group] as Record<Metric, MetricOption[]>)[metric]
    const fanless = group === 'cpu' && metric === 'fan' && metricFansOf(snap, 'cpu').length === 0
    record[metric] = opts.length && !fanless ? pickDefaultSource(snap, group, metric, opts) : ''
  })
  return out
}

// ---- values ----

/** `selections` as stored: automatic (empty) sources are resolved here. */
export function currentMetricValues(
  snap: HardwareSnapshot,
  selections: MetricSelections,
  options?: MetricOptionTable,
): MetricValues {
  const board = snap.dashboard
  const resolved = resolveMetricSelections(snap, selections, options)
  const value = (group: MetricGroup, metric: Metric): number => {
    const stored = ((resolved[group] as Record<string, string>)[metric] ?? '').trim()
    if (group === 'cpu' && metric === 'fan') {
      return isValidCpuFanSelection(snap, stored)
        ? cpuFanSelectionReading(snap, stored)
        : roundReading(board.cpu.fan)
    }
    return stored !== '' ? readingOfId(snap, stored) : roundReading(board[group][metric])
  }
  return {
    cpu: {
      usage: value('cpu', 'usage'),
      temperature: value('cpu', 'temperature'),
      power: value('cpu', 'power'),
      frequency: value('cpu', 'frequency'),
      fan: value('cpu', 'fan'),
    },
    gpu: {
      usage: value('gpu', 'usage'),
      temperature: value('gpu', 'temperature'),
      power: value('gpu', 'power'),
      fan: value('gpu', 'fan'),
    },
  }
}

export interface DashboardView {
  cpu: {
    name: string
    cores: number
    coresText: string
    logical: number
    logicalText: string
    usage: number
    temperature: number
    power: number
    frequency: number
    fan: number
  }
  gpu: { name: string; bus: string; usage: number; temperature: number; fan: number; power: number }
  motherboard: { name: string }
  memory: { name: string; usage: number; usedGb: number; freeGb: number; totalGb: number }
  disk: { name: string; usage: number; usedGb: number; freeGb: number; totalGb: number; temperature: number }
  system: { os: string; build: string; arch: string }
}

function textOr(...values: unknown[]): string {
  for (const v of values) {
    const t = trimmedText(v)
    if (t !== undefined) return t
  }
  return EMPTY_TEXT
}

function osName(v: unknown): string {
  const t = trimmedText(v)
  if (t === undefined) return EMPTY_TEXT
  const stripped = t.replace(/^system:\s*/i, '')
  return stripped === '' ? t : stripped
}

/**
 * The view to show after a poll: `last` itself when `next` reads the same
 * in every field, so a page following it is not drawn again for a poll that
 * changed nothing it shows.
 */
export function keptDashboardView(last: DashboardView | undefined, next: DashboardView): DashboardView {
  if (last === undefined) return next
  for (const part of Object.keys(next) as (keyof DashboardView)[]) {
    const a = last[part] as Record<string, unknown>
    const b = next[part] as Record<string, unknown>
    const keys = Object.keys(b)
    if (keys.length !== Object.keys(a).length || keys.some((k) => !Object.is(a[k], b[k]))) return next
  }
  return last
}

export function dashboardView(
  snap: HardwareSnapshot,
  selections: MetricSelections,
  options?: MetricOptionTable,
): DashboardView {
  const b = snap.dashboard
  const info = snap.staticInfo ?? {}
  const values = currentMetricValues(snap, selections, options)
  const count = (v: unknown) => optionalNumber(v)
  const cores = count(b.cpu.cores)
  const logical = count(b.cpu.logical)
  const num = (v: unknown) => numberOr0(v)
  return {
    cpu: {
      name: textOr(b.cpu.name, info.cpu),
      cores: cores ?? 0,
      coresText: cores === undefined ? EMPTY_TEXT : String(cores),
      logical: logical ?? 0,
      logicalText: logical === undefined ? EMPTY_TEXT : String(logical),
      ...values.cpu,
    },
    gpu: { name: textOr(b.gpu.name), bus: textOr(b.gpu.bus), ...values.gpu },
    motherboard: { name: textOr(b.motherboard.name, info.motherboard) },
    memory: {
      name: textOr(b.memory.name),
      usage: num(b.memory.usage),
      usedGb: num(b.memory.usedGb),
      freeGb: num(b.memory.freeGb),
      totalGb: num(b.memory.totalGb),
    },
    disk: {
      name: textOr(b.disk.name),
      usage: num(b.disk.usage),
      usedGb: num(b.disk.usedGb),
      freeGb: num(b.disk.freeGb),
      totalGb: num(b.disk.totalGb),
      temperature: num(b.disk.temperature),
    },
    system: { os: osName(b.system.os), build: textOr(b.system.build), arch: textOr(b.system.arch) },
  }
}
