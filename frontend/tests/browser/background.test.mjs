// Screens fed with no screen page open: the app on another page, the real
// back end through the harness, two simulated screens that save what they
// show (--frames-dir) and the device log. Each screen's stored theme is a
// still picture with a widget; what the screen shows is checked against
// ffmpeg's rendering of the same picture.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { callCommand, openDeviceApp, readDeviceLog, SUITE_MS, until, WAIT_MS } from './harness.mjs'
import { ffmpeg, gradientPixels, waitForPicture, writePng } from './pictures.mjs'

const WAIT = { timeout: WAIT_MS }
const SCREENS = [
  { serial: 'TFT0301', key: 'USB\\VID_33C3&PID_3064\\TFT0301', row: { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: 'TFT0301', rgb888Bgr: true } },
  { serial: 'TFT0302', key: 'USB\\VID_5AD2&PID_4010\\TFT0302', row: { kind: 'winusb', vendorId: 0x5ad2, productId: 0x4010, serial: 'TFT0302' } },
]
const PIC_W = 800
const PIC_H = 400
// A big white time widget in the middle of the screen.
const WIDGET_BOX = [260, 200, 120, 80]
// The same widget moved to the left edge.
const LEFT_BOX = [20, 190, 150, 100]

let app
let harness
let page
let work
let framesDir
let reference
let fileName

const makePicture = (file) => writePng(file, PIC_W, PIC_H, gradientPixels(PIC_W, PIC_H, (x, y) => [x * 200, y * 120, 40]))

function themeRecord(fileName, widget) {
  return {
    version: 1,
    themes: [{ id: 'still', fileName, custom: true, widgets: [widget] }],
    activeThemeId: 'still',
    activeFileName: fileName,
    brightness: 85,
    rotate: 0,
  }
}

const timeWidget = (x = 0.5) => ({ id: 'clock', dataSource: 'time', style: 'text', slotIndex: 0, x, y: 0.5, fontSize: 64, scale: 1, color: '#ffffff' })

const screenFile = (serial) => join(framesDir, `${serial}.png`)

// How far two 640 x 480 pictures differ inside a box (x, y, w, h), and outside it.
function splitDiff(a, b, [x0, y0, w, h]) {
  let inside = 0
  let outside = 0
  let nIn = 0
  for (let y = 0; y < 480; y++)
    for (let x = 0; x < 640; x++) {
      const i = (y * 640 + x) * 3
      const d = Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2])
      if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) {
        inside += d
        nIn++
      } else outside += d
    }
  return { inside: inside / (nIn * 3), outside: outside / ((640 * 480 - nIn) * 3) }
}

/** The screen shows the picture, with the widget drawn over its middle. */
async function showsTheme(serial, what, timeout = WAIT_MS) {
  let last = null
  try {
    return await waitForPicture(screenFile(serial), 640, 480, {
      timeout,
      accept: (png) => {
        last = splitDiff(png.rgb, reference, WIDGET_BOX)
        return last.outside < 8 && last.inside > 20
      },
    })
  } catch (e) {
    throw new Error(`${serial} ${what}: ${JSON.stringify(last)} (${e.message})`)
  }
}

const frames = async (serial) =>
  (await readDeviceLog(join(harness.installDir, 'devices.log'))).filter((e) => e.serial === serial && e.kind === 'winusb' && e.head)


/** A frame that reached the screen after `t` (harness milliseconds). */
const frameAfter = (serial, t, what) => until(async () => (await frames(serial)).some((f) => f.t > t), what)
const lastT = async () => {
  const log = await readDeviceLog(join(harness.installDir, 'devices.log'))
  return log.length ? log[log.length - 1].t : 0
}

const setTheme = (key, record) =>
  page.evaluate(([k, r]) => localStorage.setItem(`hmi-tft-device-theme-${k}`, JSON.stringify(r)), [key, record])

describe('screens fed in the background', { timeout: SUITE_MS }, () => {
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-background-'))
    await makePicture(join(work, 'picture.png'))
    reference = await ffmpeg(['-i', join(work, 'picture.png'), '-vf', 'scale=960:480,crop=640:480', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])
    app = await openDeviceApp({
      devices: SCREENS.map((s) => s.row),
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      frames: true,
      route: '/hardwareMonitor',
    })
    ;({ harness, page, framesDir } = app)
    page.on('console', (m) => {
      if (m.type() === 'warning' && m.text().startsWith('[TFT]')) app.problems.push(m.text())
    })
    const imported = await callCommand(harness.url, 'tft_import_theme_asset', { sourcePath: join(work, 'picture.png') })
    assert.equal(imported.status, 200, imported.value)
    fileName = imported.value
    // The screens' stored themes change under the running app: only the
    // background sender puts them on the screens.
    for (const s of SCREENS) await setTheme(s.key, themeRecord(fileName, timeWidget()))
  })
  after(async () => {
    await app?.close()
    if (work) await rm(work, { recursive: true, force: true })
  })

  test('with no screen page open, each connected screen shows its still theme and its widget', async () => {
    for (const s of SCREENS) await showsTheme(s.serial, 'at start')
    assert.deepEqual(app.problems, [])
  })

  test('a screen page opened and closed again hands the screen back to the background', async () => {
    const s = SCREENS[0]
    await page.goto(`${harness.url}#/diyScreen`, WAIT)
    await page.click(`[data-testid="device-list"] [data-device-key="${s.key.replaceAll('\\', '\\\\')}"]`)
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    await showsTheme(s.serial, 'with its page open')
    await page.click('[data-action="back"]')
    await page.waitForSelector('[data-panel="tft-device"]', { state: 'detached' })
    await page.goto(`${harness.url}#/hardwareMonitor`, WAIT)
    // Only a background sender can show a change of the stored theme now.
    await setTheme(s.key, themeRecord(fileName, timeWidget(0.15)))
    const moved = await waitForPicture(screenFile(s.serial), 640, 480, {
      accept: (png) => splitDiff(png.rgb, reference, LEFT_BOX).inside > 20,
    })
    assert.ok(splitDiff(moved.rgb, reference, WIDGET_BOX).inside < 8, 'the widget left the middle')
    await setTheme(s.key, themeRecord(fileName, timeWidget()))
    await showsTheme(s.serial, 'after the page closed')
    assert.deepEqual(app.problems, [])
  })

  test('after sleep and wake every screen shows its theme again', async () => {
    assert.equal((await callCommand(harness.url, 'zl_sim_sleep')).status, 200)
    const slept = await lastT()
    assert.equal((await callCommand(harness.url, 'zl_sim_wake')).status, 200)
    // The sessions were stopped at sleep: only a new post puts a frame on a screen.
    for (const s of SCREENS) await frameAfter(s.serial, slept, `a frame on ${s.serial} after wake`)
    for (const s of SCREENS) await showsTheme(s.serial, 'after wake')
    assert.deepEqual(app.problems, [])
  })

  test('a screen that fails leaves the other screen fed; it comes back with its theme', async () => {
    const [gone, stays] = SCREENS
    assert.equal((await callCommand(harness.url, 'zl_sim_unplug', { serial: gone.serial })).status, 200)
    // The other screen's sender still runs: a change of its theme shows.
    await setTheme(stays.key, themeRecord(fileName, timeWidget(0.15)))
    await waitForPicture(screenFile(stays.serial), 640, 480, {
      accept: (png) => splitDiff(png.rgb, reference, LEFT_BOX).inside > 20,
    })
    await setTheme(stays.key, themeRecord(fileName, timeWidget()))
    await showsTheme(stays.serial, 'while the other screen is gone')
    const back = await lastT()
    assert.equal((await callCommand(harness.url, 'zl_sim_plug', { serial: gone.serial })).status, 200)
    await frameAfter(gone.serial, back, `a frame on ${gone.serial} after it came back`)
    await showsTheme(gone.serial, 'after it came back')
    if (process.env.ZL_KEEP_SHOTS) for (const s of SCREENS) await writeFile(`/tmp/zl-bg-${s.serial}.png`, await readFile(screenFile(s.serial)))
    const warnings = app.problems.filter((p) => !p.startsWith('[TFT]'))
    assert.deepEqual(warnings, [])
  })
})
