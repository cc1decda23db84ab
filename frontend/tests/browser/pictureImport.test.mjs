// A camera-sized picture imported on the screen page: decoded, scaled and
// made into thumbnails off the page's thread, then on the simulated screen.
// The page's longest task meanwhile (the browser's long-task observer) is a
// figure printed for the record, not a limit tested here.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { openDeviceApp, SUITE_MS, until } from './harness.mjs'
import { ffmpeg, meanAbsDiff, waitForPicture } from './pictures.mjs'

const SCREEN = 'TFT0601'
const KEY = `USB\\VID_33C3&PID_3064\\${SCREEN}`

let app
let page
let work
let dialogAnswer = null

describe('a 10000 x 7500 picture imported on the screen page', { timeout: SUITE_MS }, () => {
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-import-'))
    // A smooth picture of three colours, so a wrong scale or crop shows.
    await ffmpeg([
      '-f', 'lavfi', '-i', 'gradients=s=1000x750:c0=0xff3010:c1=0x1040ff:c2=0x20ff60:nb_colors=3:x0=0:y0=0:x1=1000:y1=750:d=1',
      '-frames:v', '1', '-vf', 'scale=10000:7500:flags=bicubic', '-y', join(work, 'huge.png'),
    ])
    await ffmpeg(['-i', join(work, 'huge.png'), '-vf', 'hflip,scale=800:600', '-y', join(work, 'small.png')])
    app = await openDeviceApp({
      devices: [{ kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: SCREEN, rgb888Bgr: true }],
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      route: '/diyScreen',
      frames: true,
      warnings: /^\[TFT\]/,
    })
    page = app.page
    await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(dialogAnswer) }),
    )
    await page.click(`[data-testid="device-list"] [data-device-key="${KEY.replaceAll('\\', '\\\\')}"]`)
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    // Its theme cards come a few a frame: all of them.
    await page.waitForSelector('[data-testid="theme-list"] [aria-busy="false"]')
  })
  after(async () => {
    await app?.close()
    if (work) await rm(work, { recursive: true, force: true })
  })

  // Imports a picture through the add button and its editor, and waits for
  // it on the screen; answers the times taken and the page's long tasks.
  async function importPicture(file, cards) {
    const want = await ffmpeg(['-i', file, '-vf', 'scale=640:480', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])
    await page.evaluate(() => {
      window.__tasks = []
      if (window.__watching) return
      window.__watching = new PerformanceObserver((list) =>
        window.__tasks.push(...list.getEntries().map((e) => Math.round(e.duration))),
      )
      window.__watching.observe({ type: 'longtask' })
    })
    dialogAnswer = file
    const started = Date.now()
    await page.click('[data-action="theme-add"]')
    await page.waitForSelector('[data-theme-editor]')
    // The editor's preview and its thumbnail of the new picture.
    await page.waitForSelector('[data-theme-editor] .theme-editor__thumb img', { timeout: 60_000 })
    await page.waitForSelector('[data-theme-editor] [data-testid="preview-loading"]', { state: 'detached', timeout: 60_000 })
    const editorReady = Date.now() - started
    await page.click('[data-action="theme-editor-save"]')
    await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
    let diff = Infinity
    await waitForPicture(join(app.framesDir, `${SCREEN}.png`), 640, 480, {
      accept: (p) => (diff = meanAbsDiff(p.rgb, want)) < 8,
      timeout: 60_000,
    }).catch((e) => {
      throw new Error(`mean difference ${diff.toFixed(1)}: ${e.message}`)
    })
    const onScreen = Date.now() - started
    await until(async () => (await page.locator('[data-testid="theme-card"] img').count()) === cards, "the new card's thumbnail")
    const tasks = (await page.evaluate(() => window.__tasks)).sort((a, b) => b - a)
    return `editor ready after ${editorReady} ms, on the screen after ${onScreen} ms; ` +
      `page's longest task ${tasks[0] ?? 0} ms (tasks over 50 ms: ${tasks.slice(0, 8).join(', ') || 'none'})`
  }

  test('reaches the screen, with its thumbnails, while the page stays responsive', async () => {
    // The page has settled on its first theme: its own start is not counted.
    await until(
      async () => (await page.locator('[data-testid="theme-card"] img').count()) === 5,
      'the built-in thumbnails',
      60_000,
    )
    // An 800 x 600 picture first, the same road: what the page costs anyway.
    const small = await importPicture(join(work, 'small.png'), 6)
    const huge = await importPicture(join(work, 'huge.png'), 7)
    console.log(`# 800 x 600 picture: ${small}`)
    console.log(`# 10000 x 7500 picture: ${huge}`)
    assert.deepEqual(app.problems, [])
  })
})
