// Soak of zephyrline-harness: two simulated screens (a product that takes
// RGB565 frames and one that takes JPEG) fed JPEG frames through the binary IPC road, each on a fresh
// connection, while the harness's resident memory is sampled. Ends non-zero
// when memory grows after warm-up, or any frame is refused, fails or never
// reaches its screen.
//
// Settings (environment):
//   SOAK_MINUTES        how long to stream (default 10; fractions allowed)
//   SOAK_FPS            frames a second per screen (default 30)
//   SOAK_WARMUP_SECONDS samples before this are left out of the growth (default 60)
//   SOAK_MAX_GROWTH     MiB per hour allowed after warm-up (default 2)
//   SOAK_WRAPPER        words put in front of the harness, e.g. "heaptrack -o /tmp/soak"
//   ZL_HARNESS          the harness program (default build/default/zephyrline-harness)
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { basename, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { DeviceLogFrames, killLaunched, launch, screenKey, setting, sleep, stopProcess } from './common.mjs'
import { findProgramPid, judgeMemory, sampleLine, sampleUntil } from './memory.mjs'

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..')
const MINUTES = setting('SOAK_MINUTES', 10)
const FPS = setting('SOAK_FPS', 30)
const WARMUP_MS = setting('SOAK_WARMUP_SECONDS', 60) * 1000
const MAX_GROWTH = setting('SOAK_MAX_GROWTH', 2)
const WRAPPER = (process.env.SOAK_WRAPPER ?? '').split(/\s+/).filter(Boolean)
const HARNESS = resolve(process.env.ZL_HARNESS ?? join(root, 'build/default/zephyrline-harness'))
const SAMPLE_MS = 10_000
const REQUEST_TIMEOUT_MS = 10_000
const READY_MS = 60_000
const STOP_MS = 120_000 // a wrapper may take its time writing its data out

const WIDTH = 640
const HEIGHT = 480
// The two screen products: one takes RGB565 frames, the other JPEG.
const SCREENS = [
  { name: 'RGB565', serial: 'SOAK0565', vendorId: 0x33c3, productId: 0x3064, imageFormat: 1 },
  { name: 'JPEG', serial: 'SOAK0JPG', vendorId: 0x5ad2, productId: 0x4010, imageFormat: 3 },
].map((s) => ({
  ...s,
  key: screenKey(s),
  posted: 0,
  refused: 0,
  failed: 0,
  problems: [],
}))

// One POST on a connection of its own (no keep-alive), as many short-lived
// clients would make them.
function post(base, command, body, headers) {
  return new Promise((resolvePost, reject) => {
    const req = request(
      new URL(`ipc/${encodeURIComponent(command)}`, base),
      { method: 'POST', agent: false, timeout: REQUEST_TIMEOUT_MS, headers: { ...headers, 'Content-Length': body.length } },
      (res) => {
        const chunks = []
        res.on('data', (c) => chunks.push(c))
        res.on('end', () => resolvePost({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }))
        res.on('error', reject)
      },
    )
    req.on('timeout', () => req.destroy(new Error(`no answer in ${REQUEST_TIMEOUT_MS} ms`)))
    req.on('error', reject)
    req.end(body)
  })
}

async function command(base, name, args) {
  const r = await post(base, name, Buffer.from(JSON.stringify(args)), { 'Content-Type': 'application/json' })
  if (r.status !== 200) throw new Error(`${name}: ${r.status} ${r.text}`)
  return r.text ? JSON.parse(r.text) : null
}

const postFrame = (base, screen, jpeg) =>
  post(base, 'tft_set_viewport_jpeg', jpeg, {
    'Content-Type': 'application/octet-stream',
    'X-ZL-Args': encodeURIComponent(JSON.stringify({ serialNumber: screen.key })),
    'X-ZL-Binary-Key': 'jpeg',
  })

// A second of distinct test pictures, as JPEG files.
async function makeJpegs(dir) {
  await promisify(execFile)('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=30`,
    '-frames:v', '30', '-q:v', '5', join(dir, 'frame%02d.jpg'),
  ])
  const names = (await readdir(dir)).filter((n) => n.endsWith('.jpg')).sort()
  return Promise.all(names.map((n) => readFile(join(dir, n))))
}

// Starts the harness (behind SOAK_WRAPPER when set) and waits for its ready line.
async function startHarness(dir) {
  const args = [
    '--port', '0', '--install-dir', dir, '--devices', join(dir, 'devices.json'),
    '--frames-dir', join(dir, 'frames'), '--device-log', join(dir, 'devices.log'),
  ]
  const argv = [...WRAPPER, HARNESS, ...args]
  const launched = await launch(argv, { stderrFile: join(dir, 'harness.stderr') })
  const { child, exited } = launched
  let out = ''
  try {
    const url = await new Promise((resolveUrl, reject) => {
      const timer = setTimeout(() => reject(new Error(`harness not ready after ${READY_MS} ms`)), READY_MS)
      exited.then(({ code, signal }) => reject(new Error(`harness ended early (code ${code}, signal ${signal})`)))
      child.stdout.setEncoding('utf8').on('data', (d) => {
        out += d
        const m = /zephyrline-harness listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out)
        if (m) {
          clearTimeout(timer)
          resolveUrl(m[1])
        }
      })
    })
    child.stdout.resume()
    const pid = findProgramPid(child.pid, basename(HARNESS))
    if (!pid) throw new Error(`no ${basename(HARNESS)} process under ${argv[0]}`)
    return { url, pid, launched }
  } catch (e) {
    killLaunched(launched) // the harness too, not only a wrapper in front of it
    throw e
  }
}

async function streamTo(base, screen, jpegs, until) {
  const period = 1000 / FPS
  let next = performance.now()
  for (let i = 0; Date.now() < until; i++) {
    screen.posted++
    try {
      const r = await postFrame(base, screen, jpegs[i % jpegs.length])
      if (r.status !== 200) {
        screen.refused++
        if (screen.problems.length < 5) screen.problems.push(`refused: ${r.status} ${r.text}`)
      }
    } catch (e) {
      screen.failed++
      if (screen.problems.length < 5) screen.problems.push(`failed: ${e.message}`)
    }
    next += period
    const wait = next - performance.now()
    if (wait > 0) await sleep(wait)
    else next = performance.now() // behind: carry on at the rate, no burst to catch up
  }
}

async function main() {
  if (!existsSync(HARNESS)) {
    console.error(`soak: ${HARNESS} is missing; build it first (make build)`)
    return 2
  }
  const dir = await mkdtemp(join(tmpdir(), 'zl-soak-'))
  const devices = SCREENS.map(({ serial, vendorId, productId }) => ({ kind: 'winusb', vendorId, productId, serial }))
  await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
  const jpegs = await makeJpegs(dir)
  console.log(
    `soak: harness mode, ${MINUTES} min, ${FPS} frames/s to each of ${SCREENS.map((s) => s.name).join(' and ')}` +
      ` (${jpegs.length} JPEGs of ${WIDTH} x ${HEIGHT}, ${Math.round(jpegs.reduce((a, j) => a + j.length, 0) / jpegs.length / 1024)} KiB each)`,
  )
  console.log(`soak: working folder ${dir}`)

  const harness = await startHarness(dir)
  console.log(`soak: harness pid ${harness.pid} at ${harness.url}${WRAPPER.length ? ` under ${WRAPPER.join(' ')}` : ''}`)
  let ok = true
  try {
    for (const s of SCREENS) {
      await command(harness.url, 'connect_winusb_device_by_serial', { serialNumber: s.key })
      await command(harness.url, 'tft_start_viewport_send', {
        serialNumber: s.key, width: WIDTH, height: HEIGHT, imageFormat: s.imageFormat,
      })
    }
    const totals = () => {
      const sum = (k) => SCREENS.reduce((a, s) => a + s[k], 0)
      return `  posted ${sum('posted')} refused ${sum('refused')} failed ${sum('failed')}`
    }
    const started = Date.now()
    const until = started + MINUTES * 60_000
    const [samples] = await Promise.all([
      sampleUntil([{ name: 'harness', pids: () => [harness.pid] }], SAMPLE_MS, until, async (s) =>
        console.log(sampleLine(s, ['harness'], totals())),
      ),
      ...SCREENS.map((s) => streamTo(harness.url, s, jpegs, until)),
    ])
    const seconds = (Date.now() - started) / 1000

    for (const s of SCREENS) await command(harness.url, 'tft_stop_viewport_send', { serialNumber: s.key })
    await sleep(500)
    let seen = []
    try {
      seen = await command(harness.url, 'zl_sim_devices', {})
    } catch (e) {
      console.log(`soak: cannot ask the harness what the screens received: ${e.message}`)
      ok = false
    }

    console.log(`\nsoak: ${samples.length} samples every ${SAMPLE_MS / 1000} s over ${seconds.toFixed(0)} s`)
    const memory = judgeMemory(samples, 'harness', WARMUP_MS, MAX_GROWTH)
    for (const line of memory.lines) console.log(`soak: ${line}`)
    ok &&= memory.ok

    await stopProcess(harness.pid, harness.launched, STOP_MS).catch((e) => {
      throw new Error(`harness: ${e.message}`)
    })
    const logged = await new DeviceLogFrames(join(dir, 'devices.log')).update()
    for (const s of SCREENS) {
      const dev = seen.find((d) => d.kind === 'winusb' && d.serial === s.serial)
      const received = dev ? dev.frames : 'unknown'
      const last = dev?.lastFrame
      console.log(
        `soak: ${s.name} screen ${s.serial}: posted ${s.posted} (${(s.posted / seconds).toFixed(1)}/s), refused ${s.refused}, failed ${s.failed}; ` +
          `received ${received} frames, ${dev ? dev.malformed : '?'} malformed; device log ${logged.get(s.serial) ?? 0} frame writes` +
          (last ? `; last frame type ${last.type} ${last.width} x ${last.height}` : ''),
      )
      for (const p of s.problems) console.log(`soak:   ${p}`)
      const fine =
        s.refused === 0 && s.failed === 0 && dev && dev.frames > 0 && dev.malformed === 0 &&
        logged.get(s.serial) === dev.frames && last?.type === (s.imageFormat === 3 ? 3 : 1)
      if (!fine) console.log(`soak:   ${s.name} screen NOT as expected`)
      ok &&= Boolean(fine)
    }
  } catch (e) {
    console.error(`soak: ${e.stack ?? e}`)
    ok = false
    killLaunched(harness.launched)
  }
  if (ok) await rm(dir, { recursive: true, force: true })
  else console.log(`soak: kept ${dir} (harness.stderr, devices.log, frames/)`)
  console.log(ok ? 'soak: PASS' : 'soak: FAIL')
  return ok ? 0 : 1
}

process.exitCode = await main()
