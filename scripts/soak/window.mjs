// Soak of the real application window under a private X server:
// zephyrline-sim runs the application on two simulated screens (a product
// that takes RGB565 frames, showing a still theme, and one that takes JPEG,
// showing an MP4 theme). The page driver (window-driver.js) opens the DIY
// screen page and a screen's panel, as a user would: by default the clip
// screen's panel stays open the whole run (the page plays its copy of the
// clip in step with the screen) while the background sender feeds the other
// screen; with SOAK_SWITCH_SECONDS it switches between the screens' panels.
// The application's and the web process's resident memory are sampled, with
// the frames each screen took. Ends non-zero when either grows after warm-up,
// a frame post is refused or fails, a screen took no frames, or the page
// stopped running.
//
// Settings (environment):
//   SOAK_MINUTES         how long to run (default 10; fractions allowed)
//   SOAK_SWITCH_SECONDS  how long each screen's panel stays open before the next
//                        one's opens (default 0: the last screen's panel, the
//                        clip's when it takes part, stays open; with one screen
//                        its panel is closed and opened again)
//   SOAK_SCREENS         which screens take part: still, clip or both (default still,clip)
//   SOAK_WARMUP_SECONDS  samples before this are left out of the growth (default:
//                        every panel opened once plus a minute when switching,
//                        else two minutes: what a first look at each theme
//                        fills, its caches and players, is not growth)
//   SOAK_MAX_GROWTH      MiB per hour allowed after warm-up, each process (default 2)
//   SOAK_START_SECONDS   how long the start may take, until the driver has opened
//                        a screen's panel (default 120)
//   SOAK_WRAPPER         words put in front of the application, e.g. "heaptrack -o /tmp/soak"
//   ZL_SIM_APP           the program (default build/default/zephyrline-sim)
import { spawnSync } from 'node:child_process'
import { existsSync, writeFileSync } from 'node:fs'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { basename, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import {
  DeviceLogFrames,
  killLaunched,
  launch,
  prepareSimHome,
  screenKey,
  setting,
  sleep,
  startXvfb,
  stopProcess,
} from './common.mjs'
import { DriverReports } from './driver-reports.mjs'
import { findProgramPid, findProgramPids, judgeMemory, sampleLine, sampleUntil } from './memory.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const root = resolve(here, '../..')
const MINUTES = setting('SOAK_MINUTES', 10)
const SWITCH_MS = setting('SOAK_SWITCH_SECONDS', 0, { allowZero: true }) * 1000
const MAX_GROWTH = setting('SOAK_MAX_GROWTH', 2)
const WRAPPER = (process.env.SOAK_WRAPPER ?? '').split(/\s+/).filter(Boolean)
const APP = resolve(process.env.ZL_SIM_APP ?? join(root, 'build/default/zephyrline-sim'))
const RESOURCES = join(root, 'build/default/resources')
const SAMPLE_MS = 10_000
// The start, until the driver has opened a panel: a loaded machine can take
// its time, and the page's silence is only counted from its first report.
const START_MS = setting('SOAK_START_SECONDS', 120) * 1000
const STOP_MS = 120_000
const REPORT_MS = SAMPLE_MS / 2
// The page's driver reports every REPORT_MS; this long without a report
// means the page's main thread stopped running.
const SILENCE_MS = 6 * REPORT_MS
const WEB_PROCESS = 'WebKitWebProcess'
const NETWORK_PROCESS = 'WebKitNetworkProcess'

// Each screen's stored theme record: one theme, the active one.
const record = (id, fileName) => ({
  version: 1,
  themes: [{ id, fileName, custom: false, widgets: [] }],
  activeFileName: fileName,
  activeThemeId: id,
  brightness: 85,
  rotate: 0,
})
const SCREENS = [
  { name: 'still', serial: 'SOAKSTILL', vendorId: 0x33c3, productId: 0x3064, theme: record('theme-still', '1.png') },
  { name: 'clip', serial: 'SOAKCLIP', vendorId: 0x5ad2, productId: 0x4010, theme: record('theme-1', '640x480px01.mp4') },
]
  .filter((s) => (process.env.SOAK_SCREENS ?? 'still,clip').split(',').includes(s.name))
  .map((s) => ({ ...s, key: screenKey(s) }))
if (SCREENS.length === 0) {
  console.error("soak: SOAK_SCREENS names none of 'still' and 'clip'")
  process.exit(2)
}
const WARMUP_MS = setting('SOAK_WARMUP_SECONDS', SWITCH_MS > 0 ? (SCREENS.length * SWITCH_MS) / 1000 + 60 : 120) * 1000

// The application's home and install folder, the screens and the page driver.
async function prepare(dir) {
  const prepared = await prepareSimHome(dir, RESOURCES)
  const devices = SCREENS.map(({ serial, vendorId, productId }) => ({ kind: 'winusb', vendorId, productId, serial }))
  await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
  const config = { screens: SCREENS.map((s) => ({ key: s.key, record: s.theme })), switchMs: SWITCH_MS, reportMs: REPORT_MS }
  const driver = await readFile(join(here, 'window-driver.js'), 'utf8')
  await writeFile(join(dir, 'driver.js'), `const SOAK = ${JSON.stringify(config)}\n${driver}`)
  return prepared
}

// Every thread's stack of the stalled processes, for finding what they wait
// on; needs gdb (a soak without it only says that the page stopped).
function dumpStacks(pids, file) {
  const out = []
  for (const pid of pids) {
    const r = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 40'], {
      encoding: 'utf8',
      timeout: 120_000,
      maxBuffer: 64 * 1024 * 1024,
    })
    if (r.error) return `no stacks (${r.error.message})`
    out.push(`==== pid ${pid}\n${r.stdout}\n${r.stderr}`)
  }
  writeFileSync(file, out.join('\n'))
  return `stacks of ${pids.join(', ')} in ${file}`
}

const totalsOf = (report, key) => report?.frames?.[key] ?? { posted: 0, refused: 0, failed: 0 }

async function main() {
  if (!existsSync(APP)) {
    console.error(`soak: ${APP} is missing; build it first (make build)`)
    return 2
  }
  const dir = await mkdtemp(join(tmpdir(), 'zl-soak-window-'))
  const { install, env } = await prepare(dir)
  console.log(
    `soak: window mode, ${MINUTES} min; screens ${SCREENS.map((s) => `${s.name} ${s.key} (${s.theme.activeFileName})`).join(', ')}; ` +
      (SWITCH_MS > 0 ? `each panel open ${SWITCH_MS / 1000} s at a time` : `the ${SCREENS.at(-1).name} screen's panel open throughout`),
  )
  console.log(`soak: working folder ${dir}`)

  const xvfb = await startXvfb()
  const argv = [
    ...WRAPPER, APP, '--devices', join(dir, 'devices.json'), '--install-dir', install,
    '--frames-dir', join(dir, 'frames'), '--device-log', join(dir, 'devices.log'), '--page-script', join(dir, 'driver.js'),
  ]
  const stderrFile = join(dir, 'app.stderr')
  const launched = await launch(argv, { stderrFile, env: { ...env, DISPLAY: xvfb.display } })
  launched.child.stdout.resume()
  let ok = true
  try {
    const pid = findProgramPid(launched.child.pid, basename(APP))
    if (!pid) throw new Error(`no ${basename(APP)} process under ${argv[0]}`)
    const reports = new DriverReports(stderrFile)
    // Ready once the driver has opened a screen's panel.
    const readyBy = Date.now() + START_MS
    while (!(await reports.update())?.opens) {
      if (Date.now() > readyBy) throw new Error(`the page driver opened no screen in ${START_MS / 1000} s (see ${stderrFile})`)
      if ((await Promise.race([launched.exited, sleep(1000)])) !== undefined) throw new Error('the application ended early')
    }
    console.log(`soak: application pid ${pid} on display ${xvfb.display}${WRAPPER.length ? ` under ${WRAPPER.join(' ')}` : ''}; driver running`)

    const frames = new DeviceLogFrames(join(dir, 'devices.log'))
    const seenWeb = new Set()
    const targets = [
      { name: 'app', pids: () => [pid] },
      {
        name: 'web',
        pids: () => {
          const pids = findProgramPids(pid, WEB_PROCESS)
          for (const p of pids) seenWeb.add(p)
          return pids
        },
      },
      { name: 'net', pids: () => findProgramPids(pid, NETWORK_PROCESS) },
    ]
    let previous = new Map()
    let stacksTaken = false
    const started = Date.now()
    const samples = await sampleUntil(targets, SAMPLE_MS, started + MINUTES * 60_000, async (sample) => {
      const counts = await frames.update()
      const report = await reports.update()
      const per = SCREENS.map((s) => {
        const n = counts.get(s.serial) ?? 0
        const step = n - (previous.get(s.serial) ?? 0)
        return `${s.name} ${n} (+${step})`
      })
      previous = new Map(counts)
      const open = SCREENS.find((s) => s.key === report?.open)?.name ?? '-'
      const silent = reports.silentMs()
      const stalled = silent > SILENCE_MS ? `  PAGE SILENT ${(silent / 1000).toFixed(0)} s` : ''
      if (stalled && !stacksTaken) {
        stacksTaken = true
        console.log(`soak: the page stopped reporting; ${dumpStacks([pid, ...findProgramPids(pid, WEB_PROCESS)], join(dir, 'stall-stacks.txt'))}`)
      }
      console.log(sampleLine(sample, ['app', 'web', 'net'], `  frames ${per.join(' ')}  open ${open}${stalled}`))
    })
    const seconds = (Date.now() - started) / 1000

    console.log(`\nsoak: ${samples.length} samples every ${SAMPLE_MS / 1000} s over ${seconds.toFixed(0)} s`)
    for (const name of ['app', 'web', 'net']) {
      const memory = judgeMemory(samples, name, WARMUP_MS, MAX_GROWTH)
      for (const line of memory.lines) console.log(`soak: ${line}${name === 'net' ? ' (not judged)' : ''}`)
      if (name !== 'net') ok &&= memory.ok
    }
    if (seenWeb.size !== 1) {
      console.log(`soak: the page ran in ${seenWeb.size} web processes (${[...seenWeb].join(', ')}): one ended on the way`)
      ok = false
    }
    const report = await reports.update()
    const counts = await frames.update()
    console.log(`soak: the driver opened a screen's panel ${report.opens} times`)
    console.log(
      `soak: the page's longest stall between two driver ticks: ${reports.longestGapMs} ms; ` +
        `longest wait for a driver report: ${(reports.longestSilenceMs / 1000).toFixed(1)} s`,
    )
    if (reports.longestSilenceMs > SILENCE_MS) {
      console.log(`soak:   the page stopped running for over ${SILENCE_MS / 1000} s`)
      ok = false
    }
    for (const s of SCREENS) {
      const t = totalsOf(report, s.key)
      const received = counts.get(s.serial) ?? 0
      console.log(
        `soak: ${s.name} screen ${s.serial} (${s.theme.activeFileName}): page posted ${t.posted}, refused ${t.refused}, failed ${t.failed}; ` +
          `the screen took ${received} frames (${(received / seconds).toFixed(1)}/s over the run)`,
      )
      const fine = t.refused === 0 && t.failed === 0 && received > 0
      if (!fine) console.log(`soak:   ${s.name} screen NOT as expected`)
      ok &&= fine
    }
    await stopProcess(pid, launched, STOP_MS).catch((e) => {
      throw new Error(`application: ${e.message}`)
    })
  } catch (e) {
    console.error(`soak: ${e.stack ?? e}`)
    ok = false
    killLaunched(launched) // the application too, not only a wrapper in front of it
  } finally {
    xvfb.child.kill('SIGTERM')
  }
  if (ok) await rm(dir, { recursive: true, force: true })
  else console.log(`soak: kept ${dir} (app.stderr, devices.log, frames/)`)
  console.log(ok ? 'soak: PASS' : 'soak: FAIL')
  return ok ? 0 : 1
}

process.exitCode = await main()
