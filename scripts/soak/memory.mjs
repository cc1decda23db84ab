// What every soak mode shares: reading a process's resident memory, threads
// and descriptors from /proc, sampling them on a period, and judging the
// growth after warm-up.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs'
import { basename } from 'node:path'

const MIB = 1024 * 1024

/** Resident memory (bytes), thread count and open descriptors of a live process. */
export function processStats(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (name) => {
    const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)
    if (!m) throw new Error(`/proc/${pid}/status has no ${name}`)
    return Number(m[1])
  }
  return { rss: field('VmRSS') * 1024, threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length }
}

/** The processes among pid and its descendants whose program is `program` (a file name). */
export function findProgramPids(pid, program) {
  const parents = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      // The command name may hold spaces and parentheses: read after the last ')'.
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      parents.set(Number(name), ppid)
    } catch {
      // gone meanwhile
    }
  }
  const isDescendant = (p) => {
    for (let q = p; q > 1; q = parents.get(q) ?? 0) if (q === pid) return true
    return false
  }
  const found = []
  for (const p of [pid, ...parents.keys()]) {
    if (!isDescendant(p) || found.includes(p)) continue
    try {
      if (basename(readlinkSync(`/proc/${p}/exe`)) === program) found.push(p)
    } catch {
      // not ours to read, or gone
    }
  }
  return found
}

/** The process running `program` under pid (a wrapper such as heaptrack may stand between). */
export const findProgramPid = (pid, program) => findProgramPids(pid, program)[0] ?? null

/** The stats of the live ones among pids, added up; null when none is alive. */
export function groupStats(pids) {
  let sum = null
  for (const pid of pids) {
    let s
    try {
      s = processStats(pid)
    } catch {
      continue // gone meanwhile
    }
    sum = sum ? { rss: sum.rss + s.rss, threads: sum.threads + s.threads, fds: sum.fds + s.fds } : s
  }
  return sum
}

/**
 * Samples every target ({name, pids() -> the processes that make it up}) at
 * once and then every periodMs until the time `until` (ms since the epoch).
 * Each sample is {t (ms since start), [name]: stats}, the name left out while
 * none of its processes lives; onSample (awaited) sees each one. Answers the
 * samples.
 */
export async function sampleUntil(targets, periodMs, until, onSample = async () => {}) {
  const start = Date.now()
  const samples = []
  for (let next = start; next <= until; next += periodMs) {
    if (next > Date.now()) await new Promise((r) => setTimeout(r, next - Date.now()))
    const sample = { t: Date.now() - start }
    for (const { name, pids } of targets) {
      const stats = groupStats(pids())
      if (stats) sample[name] = stats
    }
    samples.push(sample)
    await onSample(sample)
  }
  return samples
}

/**
 * Least-squares slope of one process's resident memory over the samples
 * taken after warm-up, in MiB per hour (null with fewer than 3 samples); a
 * slope, not end minus start, so one late spike does not decide the verdict.
 */
export function growthPerHour(samples, name, warmupMs) {
  const points = samples.filter((s) => s.t >= warmupMs && s[name]).map((s) => [s.t / 3_600_000, s[name].rss / MIB])
  if (points.length < 3) return null
  const n = points.length
  const mx = points.reduce((a, [x]) => a + x, 0) / n
  const my = points.reduce((a, [, y]) => a + y, 0) / n
  let sxy = 0
  let sxx = 0
  for (const [x, y] of points) {
    sxy += (x - mx) * (y - my)
    sxx += (x - mx) * (x - mx)
  }
  return sxy / sxx
}

export const mib = (bytes) => (bytes / MIB).toFixed(2)

/** One line per sample: time and each process's memory, threads and descriptors. */
export function sampleLine(sample, names, extra = '') {
  const parts = names.map((n) => {
    const s = sample[n]
    return s ? `${n} ${mib(s.rss)} MiB ${s.threads} threads ${s.fds} fds` : `${n} gone`
  })
  return `${String(Math.round(sample.t / 1000)).padStart(6)} s  ${parts.join('  ')}${extra}`
}

/**
 * The memory summary of one process (start and end after warm-up, lowest and
 * highest, growth per hour) and whether it stays within limitMiBPerHour.
 */
export function judgeMemory(samples, name, warmupMs, limitMiBPerHour) {
  const after = samples.filter((s) => s.t >= warmupMs && s[name])
  const growth = growthPerHour(samples, name, warmupMs)
  if (growth === null)
    return { ok: false, lines: [`${name}: too few samples after the ${warmupMs / 1000} s warm-up to judge growth`] }
  const rss = after.map((s) => s[name].rss)
  const start = samples.find((s) => s[name])
  const first = after[0]
  const last = after[after.length - 1]
  const endToEnd = (last[name].rss - first[name].rss) / MIB / ((last.t - first.t) / 3_600_000)
  const ok = growth <= limitMiBPerHour
  return {
    ok,
    growth,
    lines: [
      `${name}: first sample ${mib(start[name].rss)} MiB; after warm-up ${mib(first[name].rss)} MiB at ${Math.round(first.t / 1000)} s` +
        ` -> ${mib(last[name].rss)} MiB at ${Math.round(last.t / 1000)} s (lowest ${mib(Math.min(...rss))}, highest ${mib(Math.max(...rss))})`,
      `${name}: threads ${first[name].threads} -> ${last[name].threads}, descriptors ${first[name].fds} -> ${last[name].fds}`,
      `${name}: growth ${growth.toFixed(3)} MiB per hour after warm-up (least squares over ${after.length} samples; limit ${limitMiBPerHour}; ` +
        `end minus start ${endToEnd.toFixed(3)} MiB per hour)${ok ? '' : '  TOO MUCH'}`,
    ],
  }
}
