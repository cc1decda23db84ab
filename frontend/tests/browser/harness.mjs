// Starts the real browser harness and a real headless Chromium for the browser tests.
import { spawn } from 'node:child_process'
import { cp, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = fileURLToPath(new URL('.', import.meta.url))
const HARNESS = process.env.ZL_HARNESS ?? resolve(here, '../../../build/default/zephyrline-harness')
const CHROMIUM = process.env.ZL_CHROMIUM ?? '/usr/bin/chromium'
const RESOURCES = process.env.ZL_RESOURCES ?? resolve(here, '../../../build/default/resources')
const SENSOR_FIXTURE = resolve(here, '../../../tests/fixtures/hwinfo/desktop.json')
// How long the suites wait for anything to happen: a limit, never a pace.
// A loaded or two-core machine is slow to start a browser, render a page or
// stream a frame, and waiting longer costs nothing when all goes well.
export const WAIT_MS = 60_000
// A whole describe block's limit: a guard against a hang, far above any
// suite's run on a busy machine.
export const SUITE_MS = 10 * WAIT_MS
const READY_MS = WAIT_MS
const STOP_MS = 30_000

/**
 * Copies parts of the built resources folder (HWINFO, cache, ffmpeg,
 * system32…) into an install folder, links kept as links.
 */
export async function copyResources(installDir, parts) {
  for (const part of parts) {
    await cp(join(RESOURCES, part), join(installDir, 'resources', part), { recursive: true, verbatimSymlinks: true })
  }
}

/**
 * Starts the harness on a free port with a fresh install folder; options:
 * extraArgs (more harness options, or a function of the install folder),
 * prepare(installDir) (runs first), env (extra environment variables) and
 * installDir (a folder of the caller's to use instead, left in place).
 * Resolves to { url, installDir, pid, output(), stop(), kill() }; stop()
 * rejects unless the harness ends with exit code 0 after SIGTERM; kill()
 * ends it with SIGKILL, as a crash would, and resolves once it has gone.
 */
export async function startHarness({ extraArgs = [], prepare, env = {}, installDir: given } = {}) {
  const installDir = given ?? (await mkdtemp(join(tmpdir(), 'zl-install-')))
  const removeInstallDir = () => (given ? undefined : rm(installDir, { recursive: true, force: true }))
  // A test may lay out the install folder (resources, devices) first.
  if (prepare) await prepare(installDir)
  const more = typeof extraArgs === 'function' ? extraArgs(installDir) : extraArgs
  const child = spawn(HARNESS, ['--port', '0', '--install-dir', installDir, ...more], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  })
  let out = ''
  let err = ''
  child.stderr.setEncoding('utf8').on('data', (d) => (err += d))
  const exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })))
  // Never leave a harness behind if the test process itself dies.
  const orphanGuard = () => child.kill('SIGKILL')
  process.once('exit', orphanGuard)
  exited.then(() => process.off('exit', orphanGuard))
  const output = () => `--- stdout\n${out}--- stderr\n${err}`

  let url
  try {
    url = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`harness not ready after ${READY_MS} ms\n${output()}`)), READY_MS)
      child.once('error', (e) => {
        clearTimeout(timer)
        rej(new Error(`cannot start ${HARNESS}: ${e.message}`))
      })
      exited.then(({ code, signal }) => {
        clearTimeout(timer)
        rej(new Error(`harness exited early (code ${code}, signal ${signal})\n${output()}`))
      })
      child.stdout.setEncoding('utf8').on('data', (d) => {
        out += d
        const m = /^zephyrline-harness listening on (http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(out)
        if (m) {
          clearTimeout(timer)
          res(m[1])
        }
      })
    })
  } catch (e) {
    child.kill('SIGKILL')
    await removeInstallDir()
    throw e
  }

  let stopping
  async function stop() {
    stopping ??= (async () => {
      try {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
        let timer
        const result = await Promise.race([
          exited,
          new Promise((res) => (timer = setTimeout(() => res(null), STOP_MS))),
        ])
        clearTimeout(timer)
        if (result === null) {
          child.kill('SIGKILL')
          throw new Error(`harness ignored SIGTERM for ${STOP_MS} ms\n${output()}`)
        }
        if (result.code !== 0) {
          throw new Error(`harness ended with code ${result.code}, signal ${result.signal}\n${output()}`)
        }
      } finally {
        await removeInstallDir()
      }
    })()
    return stopping
  }

  async function kill() {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
    await exited
  }

  return { url, installDir, pid: child.pid, output, stop, kill }
}

/**
 * Launches headless Chromium with a throw-away profile; close() removes the
 * profile. Its actions wait up to WAIT_MS.
 */
export async function launchChromium() {
  const profile = await mkdtemp(join(tmpdir(), 'zl-chromium-'))
  let context
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      timeout: 2 * WAIT_MS,
      viewport: { width: 900, height: 600 },
      args: [
        '--headless=new',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    })
  } catch (e) {
    await rm(profile, { recursive: true, force: true })
    throw e
  }
  context.setDefaultTimeout(WAIT_MS)
  async function close() {
    try {
      await context.close()
    } finally {
      await rm(profile, { recursive: true, force: true })
    }
  }
  return { context, close }
}

/**
 * One command call through the harness's HTTP interface. A string body goes
 * as it is, anything else as JSON. Resolves to { status, value }: the parsed
 * result on 200, the rejection text otherwise.
 */
export async function callCommand(url, command, body = {}) {
  const res = await fetch(new URL('ipc/' + encodeURIComponent(command), url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  })
  const text = await res.text()
  if (res.status !== 200) return { status: res.status, value: text }
  return { status: res.status, value: text ? JSON.parse(text) : undefined }
}

/**
 * The devices of a walk through the pages: a display of each kind, a
 * lighting controller whose ports 1 and 3 have LEDs (so the curtain shows
 * groups and its settings), and a TFT screen.
 */
export const PAGE_DEVICES = [
  { kind: 'hid', vendorId: 0xf799, productId: 0x4707, serial: 'A1', product: 'Digital Display' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x4710, serial: 'B1', product: 'Digital Display' },
  {
    kind: 'hid',
    vendorId: 0xf799,
    productId: 0x470a,
    serial: 'K1',
    product: 'Lighting Controller',
    inputReport: [1, 0, 100, 0, 240, 0, 0, 0, 0, 0, 0, 0],
  },
  { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: 'TFT0001', product: 'TFT Screen' },
]

/**
 * Makes the page's open and save dialogs answer `answer()` (a path, or null
 * for cancelled) at the moment each is asked: the harness answers the dialog
 * itself (zl_answer_dialog), so a save answer becomes a place the exports may
 * write to, as a user's choice does in the window.
 */
export async function answerDialogs(page, url, answer) {
  for (const kind of ['open', 'save'])
    await page.route(`**/ipc/plugin%3Adialog%7C${kind}`, async (route) => {
      await callCommand(url, 'zl_answer_dialog', { kind, path: answer() })
      await route.continue()
    })
}

/**
 * An element's box once it has stopped moving: dialogs scale in when they
 * open, and a box read during that animation points beside the element.
 */
export async function settledBox(locator, timeout = WAIT_MS) {
  const end = Date.now() + timeout
  let last = await locator.boundingBox()
  for (;;) {
    await new Promise((r) => setTimeout(r, 80))
    const box = await locator.boundingBox()
    if (box && last && ['x', 'y', 'width', 'height'].every((k) => Math.abs(box[k] - last[k]) < 0.5)) return box
    if (Date.now() > end) throw new Error(`the box never settled: ${JSON.stringify(box)}`)
    last = box
  }
}

/**
 * Polls `check` every 150 ms until it answers something truthy, and answers
 * that; fails naming `what` (and `detail()`, when given) after `timeout`.
 */
export async function until(check, what, timeout = WAIT_MS, detail = null) {
  const end = Date.now() + timeout
  for (;;) {
    const found = await check()
    if (found) return found
    if (Date.now() > end) throw new Error(`waited in vain for ${what}${detail ? `; ${detail()}` : ''}`)
    await new Promise((r) => setTimeout(r, 150))
  }
}

/**
 * The page's calls of `command` from now on, as they go: `{ args, status }`
 * each, status null until the answer came (0 for a call that got none).
 */
export function recordCalls(page, command) {
  const calls = []
  const mine = (r) => r.url().endsWith(`/ipc/${encodeURIComponent(command)}`)
  const answered = (r, status) => {
    const call = calls.find((c) => c.request === r)
    if (call) call.status = status
  }
  page.on('request', (r) => mine(r) && calls.push({ request: r, args: r.postDataJSON(), status: null }))
  page.on('response', (r) => mine(r.request()) && answered(r.request(), r.status()))
  page.on('requestfailed', (r) => mine(r) && answered(r, 0))
  return calls
}

/** The harness's device log (`--device-log FILE`), one object per write. */
export async function readDeviceLog(file) {
  const text = await readFile(file, 'utf8')
  return text
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
}

/** Polls the device log until `pick` answers something truthy, and answers that. */
export async function waitForDeviceLog(file, pick, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout
  for (;;) {
    const found = pick(await readDeviceLog(file))
    if (found) return found
    if (Date.now() > end) {
      throw new Error(`device log: no ${what}\n${JSON.stringify(await readDeviceLog(file)).slice(-2000)}`)
    }
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The harness has no tray host, and the tray icon is looked up in the
// resources before the built-in one is used: those refusals are expected.
const EXPECTED_CONSOLE_ERRORS = /\/asset\/|\/ipc\/plugin%3A(tray|menu)%7C/

/**
 * The app against simulated devices: the harness with the desktop sensor
 * fixture, `devices` (rows of the --devices file), the device log and a
 * Chromium page on `route` once the app is ready. Options: resources (the
 * parts of the built resources it gets; the sensor library when not given),
 * env (more variables for the harness), expected (console errors from URLs
 * it matches are no problem), viewport, init and initArg (a function run in
 * the page before its own scripts, with its argument), frames (the screens
 * keep what they show in `framesDir`, from --frames-dir) and warnings (console warnings whose
 * text it matches are problems too). The page's errors and console errors
 * gather in `problems`. Resolves to { harness, browser, page, problems,
 * logFile, framesDir, close() }.
 */
export async function openDeviceApp(options) {
  const { devices, resources = ['HWINFO'], env = {}, expected, viewport, init, initArg, route, frames, warnings, args = [] } = options
  const harness = await startHarness({
    env: { ZL_HWINFO_FIXTURE: SENSOR_FIXTURE, ...env },
    extraArgs: (dir) => [
      '--devices', join(dir, 'devices.json'),
      '--device-log', join(dir, 'devices.log'),
      ...(frames ? ['--frames-dir', join(dir, 'frames')] : []),
      ...args,
    ],
    async prepare(dir) {
      await copyResources(dir, resources)
      await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
    },
  })
  const problems = []
  let browser
  try {
    browser = await launchChromium()
    const page = await browser.context.newPage()
    if (viewport) await page.setViewportSize(viewport)
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
    page.on('console', (m) => {
      const url = m.location().url
      if (m.type() === 'error' && !EXPECTED_CONSOLE_ERRORS.test(url) && !expected?.test(url))
        problems.push(`${m.text()} ${url}`)
      if (m.type() === 'warning' && warnings?.test(m.text())) problems.push(m.text())
    })
    if (init) await page.addInitScript(init, initArg)
    await page.goto(`${harness.url}#${route}`, { timeout: WAIT_MS })
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: WAIT_MS })
    const close = async () => {
      await browser.close()
      await harness.stop()
    }
    const framesDir = frames ? join(harness.installDir, 'frames') : undefined
    return { harness, browser, page, problems, logFile: join(harness.installDir, 'devices.log'), framesDir, close }
  } catch (e) {
    await browser?.close()
    await harness.stop()
    throw e
  }
}
