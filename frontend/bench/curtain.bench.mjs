// What the background curtain engine costs with the controller's page closed:
// the built front end on the hardware monitor, against the harness with a
// simulated controller, the curtain stored as the active panel. Chromium is
// driven only to store that configuration; the measured run is a plain
// headless Chromium on the same profile, so no automation rides along.
// For each case, over a window: the CPU of Chromium's page (renderer)
// process, of all its processes, and of the harness (the back end writing
// the reports), with the LED colour commands the controller got. The first
// case, the base panel, is the same page without any curtain.
// Run: node bench/curtain.bench.mjs [seconds]
import { spawn } from 'node:child_process'
import { cp, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { readdirSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { CHROMIUM, CHROMIUM_ARGS, launchChromium, startHarness } from '../tests/browser/harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const root = resolve(here, '../..')
const seconds = Number(process.argv[2] ?? 30)
const HZ = 100

const port = (x) => ({ mode: 0, brightness: 50, speed: 50, direction: false, custList: [], modeCustLists: {},
  ledCount: 240, x, y: 0, placement: 'vertical', order: 'forward' })
const config = (panel, effect, ports) => ({
  activePanelName: panel,
  activeModeList: [0, 0, effect],
  availableIoPorts: Array.from({ length: 10 }, (_, i) => (i < ports ? 240 : 0)),
  ledSelfCheckCompleted: true,
  ioPortConfigs: Object.fromEntries(Array.from({ length: ports }, (_, i) => [i, port((i * 2) % 20)])),
  curtainModeConfigs: { [effect]: { speed: 5, custList: ['#FF0000', '#00FF00', '#0000FF', '#FFFF00'] } },
})
const CASES = [
  ['no curtain (base panel)', config('base', 0, 1)],
  ['rainbow, one port of 240 LEDs', config('curtain', 0, 1)],
  ['four-corner fill, one port of 240 LEDs', config('curtain', 4, 1)],
  ['rainbow, ten ports of 240 LEDs', config('curtain', 0, 10)],
]

// utime + stime of a process, in clock ticks.
function ticks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    return Number(f[11]) + Number(f[12])
  } catch {
    return 0
  }
}
// Chromium's processes on a profile, each with whether it is a page (renderer).
function chromiumProcesses(profile) {
  const out = []
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8')
      if (cmd.includes(profile)) out.push({ pid: Number(d), renderer: cmd.includes('--type=renderer') })
    } catch {}
  }
  return out
}

for (const [name, cfg] of CASES) {
  const harness = await startHarness({
    env: { ZL_HWINFO_FIXTURE: join(root, 'tests/fixtures/hwinfo/desktop.json') },
    extraArgs: (dir) => ['--devices', join(dir, 'devices.json'), '--device-log', join(dir, 'devices.log')],
    async prepare(dir) {
      await cp(join(root, 'build/default/resources/HWINFO'), join(dir, 'resources', 'HWINFO'), { recursive: true })
      const device = { kind: 'hid', vendorId: 0xf799, productId: 0x470a, serial: 'K1',
        inputReport: [1, 0, ...cfg.availableIoPorts] }
      await writeFile(join(dir, 'devices.json'), JSON.stringify([device]))
    },
  })
  const profile = await mkdtemp(join(tmpdir(), 'zl-chromium-'))
  let chrome
  try {
    // The configuration, as the page keeps it, on this harness's origin.
    const seed = await launchChromium({ profile })
    const page = await seed.context.newPage()
    await page.goto(`${harness.url}#/setting`)
    await page.evaluate((c) => localStorage.setItem('multiFancontroller', c), JSON.stringify(cfg))
    await seed.close()

    chrome = spawn(CHROMIUM, [...CHROMIUM_ARGS, `--user-data-dir=${profile}`, '--window-size=1440,900',
      `${harness.url}#/hardwareMonitor`], { stdio: 'ignore' })
    await new Promise((r) => setTimeout(r, 8000))
    const procs = chromiumProcesses(profile)
    const sum = (list) => list.reduce((t, p) => t + ticks(p.pid), 0)
    const frames = async () =>
      (await readFile(join(harness.installDir, 'devices.log'), 'utf8')).split('\n').filter((l) => l.includes('"0121')).length
    const r0 = sum(procs.filter((p) => p.renderer))
    const c0 = sum(procs)
    const h0 = ticks(harness.pid)
    const f0 = await frames()
    await new Promise((r) => setTimeout(r, seconds * 1000))
    const r1 = sum(procs.filter((p) => p.renderer))
    const c1 = sum(procs)
    const h1 = ticks(harness.pid)
    const f1 = await frames()
    const pct = (t) => `${((100 * t) / HZ / seconds).toFixed(1)}%`
    console.log(
      `${name}: page process ${pct(r1 - r0)} of a core; all Chromium processes ${pct(c1 - c0)}; ` +
        `harness ${pct(h1 - h0)}; ${((f1 - f0) / seconds).toFixed(1)} LED colour commands a second`,
    )
  } finally {
    chrome?.kill('SIGTERM')
    if (chrome) await new Promise((r) => (chrome.exitCode !== null ? r() : chrome.once('exit', r)))
    await rm(profile, { recursive: true, force: true })
    await harness.stop()
  }
}
