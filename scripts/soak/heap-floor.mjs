// The floor of the heap over a soak run under heaptrack: the lowest heap of
// each period, from the snapshots of `heaptrack_print -M FILE`. Frames in
// flight come and go above it; what a run keeps for good raises it.
//
//   node scripts/soak/heap-floor.mjs FILE.massif [seconds per period, default 10]
import { readFileSync } from 'node:fs'

const [file, periodArg] = process.argv.slice(2)
if (!file) {
  console.error('usage: node scripts/soak/heap-floor.mjs FILE.massif [seconds per period]')
  process.exit(2)
}
const period = Number(periodArg ?? 10)
const floors = new Map()
let t = 0
for (const line of readFileSync(file, 'utf8').split('\n')) {
  if (line.startsWith('time=')) t = Number(line.slice(5))
  if (!line.startsWith('mem_heap_B=')) continue
  const bucket = Math.floor(t / period)
  const bytes = Number(line.slice(11))
  if (!floors.has(bucket) || bytes < floors.get(bucket)) floors.set(bucket, bytes)
}
const rows = [...floors].sort(([a], [b]) => a - b)
for (const [bucket, bytes] of rows)
  console.log(`${String(bucket * period).padStart(6)} s  ${(bytes / 1024 / 1024).toFixed(3)} MiB`)
