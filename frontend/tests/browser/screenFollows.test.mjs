// The screen follows its open page on the roads where it once did not: a
// clip, a still picture and a GIF after sleep and wake; a picture chosen
// while the next clip still converts; the loading layer over a picture. What
// the simulated screen shows (--frames-dir) and the device log are the proof,
// not the page's own state.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { answerDialogs, callCommand, openDeviceApp, readDeviceLog, recordCalls, SUITE_MS, until, WAIT_MS } from './harness.mjs'
import { ffmpeg, gradientPixels, meanAbsDiff, waitForPicture, writePng } from './pictures.mjs'

const SCREEN = 'TFT0501'
const KEY = `USB\\VID_33C3&PID_3064\\${SCREEN}`
const PIC_W = 800
const PIC_H = 400

let app
let page
let harness
let work
let picture
let reference
// The screen commands the page sent, with the time they went.
const sent = []
// The page's calls preparing a clip for playing.
let prepares

// Half a second of red, half a second of blue, looping.
async function makeClip(file) {
  await ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=red:s=640x480:r=30:d=0.5',
    '-f', 'lavfi', '-i', 'color=c=blue:s=640x480:r=30:d=0.5',
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,loop=loop=3:size=30',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', file,
  ])
}

async function makeGif(file) {
  await ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=red:s=320x240:r=2:d=0.5',
    '-f', 'lavfi', '-i', 'color=c=blue:s=320x240:r=2:d=0.5',
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,split[a][b];[a]palettegen[p];[b][p]paletteuse',
    '-loop', '0', '-y', file,
  ])
}

// A minute of MPEG-4 Visual at another size: the back end converts it, which
// takes many seconds here.
const makeSlowClip = (file, colour) =>
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=s=320x240:r=30:d=60,hue=h=${colour}`, '-c:v', 'mpeg4', '-q:v', '5', '-y', file])

function meanColour(png, [x0, y0, w, h] = [0, 0, 640, 480]) {
  const sum = [0, 0, 0]
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) for (let c = 0; c < 3; c++) sum[c] += png.rgb[(y * 640 + x) * 3 + c]
  return sum.map((s) => s / (w * h))
}
const isRed = (p) => ((c) => c[0] > 180 && c[1] < 60 && c[2] < 60)(meanColour(p))
const isBlue = (p) => ((c) => c[2] > 180 && c[0] < 60 && c[1] < 60)(meanColour(p))
const showsPicture = (p) => meanAbsDiff(p.rgb, reference) < 8

const screenFile = () => join(app.framesDir, `${SCREEN}.png`)
const frames = async () => (await readDeviceLog(app.logFile)).filter((e) => e.serial === SCREEN && e.head)
const lastT = async () => (await readDeviceLog(app.logFile)).at(-1)?.t ?? 0
const card = (file) => page.locator(`[data-testid="theme-card"][data-file="${file}"]`)
const activeFile = () => page.locator('[data-testid="theme-card"][data-active="1"]').getAttribute('data-file')

/** How many of an event the page's own listener (installed below) has heard. */
const heardCount = (event) => page.evaluate((name) => window.__heard?.[name] ?? 0, event)

/** What the screen shows passes each check in turn, each within `timeout`. */
async function screenShows(checks, what, timeout = WAIT_MS) {
  for (const [i, check] of checks.entries())
    await waitForPicture(screenFile(), 640, 480, { accept: check, timeout }).catch((e) => {
      throw new Error(`${what}, step ${i + 1}: ${e.message}`)
    })
}

/** Sleep and wake; answers how long after the page heard of the wake the screen had a new frame (ms). */
async function sleepAndWake() {
  const before = await heardCount('tft-system-resumed')
  assert.equal((await callCommand(harness.url, 'zl_sim_sleep')).status, 200)
  const slept = await lastT()
  assert.equal((await callCommand(harness.url, 'zl_sim_wake')).status, 200)
  await until(async () => (await heardCount('tft-system-resumed')) > before, 'the resume event')
  const resumed = Date.now()
  await until(async () => (await frames()).some((f) => f.t > slept), 'a frame after wake')
  return Date.now() - resumed
}

let dialogAnswer = null
/** Adds a medium through the add button and saves its editor: a new card, made active. */
async function addMedium(file) {
  dialogAnswer = file
  const before = await page.locator('[data-testid="theme-card"]').count()
  await page.click('[data-action="theme-add"]')
  await page.waitForSelector('[data-theme-editor]')
  await page.click('[data-action="theme-editor-save"]')
  await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
  await until(async () => (await page.locator('[data-testid="theme-card"]').count()) === before + 1, 'the new card')
  return activeFile()
}

/** Transcode progress events heard so far: the last one's message, and whether one said done. */
const progress = () => page.evaluate(() => window.__progress ?? [])

/** Waits until the page has the answers to its calls preparing `file`, the converted clip. */
async function prepared(file) {
  const calls = () => prepares.filter((c) => c.args.path.endsWith(`/${file}`))
  await until(() => calls().length > 0 && calls().every((c) => c.status !== null), `the page's answers for ${file}`)
  assert.deepEqual(calls().map((c) => c.status), calls().map(() => 200))
}

describe('the screen follows its open page', { timeout: SUITE_MS }, () => {
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-follow-'))
    await makeClip(join(work, 'redblue.mp4'))
    await makeGif(join(work, 'blink.gif'))
    await makeSlowClip(join(work, 'slow1.mp4'), 90)
    await makeSlowClip(join(work, 'slow2.mp4'), 200)
    picture = join(work, 'picture.png')
    await writePng(picture, PIC_W, PIC_H, gradientPixels(PIC_W, PIC_H, (x, y) => [x * 220, 60 + y * 150, 255 - x * 200]))
    reference = await ffmpeg(['-i', picture, '-vf', 'scale=960:480,crop=640:480', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])
    app = await openDeviceApp({
      devices: [{ kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: SCREEN, rgb888Bgr: true }],
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      route: '/hardwareMonitor',
      frames: true,
      warnings: /^\[TFT\]/,
    })
    ;({ page, harness } = app)
    const files = {}
    for (const name of ['redblue.mp4', 'picture.png', 'blink.gif']) {
      const r = await callCommand(harness.url, 'tft_import_theme_asset', { sourcePath: join(work, name) })
      assert.equal(r.status, 200, r.value)
      files[name] = r.value
    }
    const themes = [
      { id: 'clip', fileName: files['redblue.mp4'], custom: true, widgets: [] },
      { id: 'picture', fileName: files['picture.png'], custom: true, widgets: [] },
      { id: 'gif', fileName: files['blink.gif'], custom: true, widgets: [] },
    ]
    const record = { version: 1, themes, activeThemeId: 'clip', activeFileName: themes[0].fileName, brightness: 85, rotate: 0 }
    await page.evaluate(([k, r]) => localStorage.setItem(`hmi-tft-device-theme-${k}`, JSON.stringify(r)), [KEY, record])
    await answerDialogs(page, app.harness.url, () => dialogAnswer)
    page.on('request', (r) => {
      const m = /\/ipc\/(tft_[a-z0-9_]+)$/.exec(r.url())
      if (!m || m[1] === 'tft_set_viewport_jpeg') return
      let args = null
      try {
        args = r.postDataJSON()
      } catch {
        // binary bodies carry nothing looked at here
      }
      sent.push({ name: m[1], args, at: Date.now() })
    })
    prepares = recordCalls(page, 'prepare_mp4_for_playback')
    await page.goto(`${harness.url}#/diyScreen`)
    // The events as the page gets them: counts, and the transcode progress.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const ws = new WebSocket(new URL('events', location.href.replace(/^http/, 'ws').replace(/#.*$/, '')))
          window.__heard = {}
          window.__progress = []
          ws.onopen = resolve
          ws.onmessage = (m) => {
            const { event, payload } = JSON.parse(m.data)
            window.__heard[event] = (window.__heard[event] ?? 0) + 1
            if (event === 'mp4_transcode_progress') window.__progress.push(payload)
          }
        }),
    )
    await page.click(`[data-testid="device-list"] [data-device-key="${KEY.replaceAll('\\', '\\\\')}"]`)
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    // Its theme cards come a few a frame: all of them.
    await page.waitForSelector('[data-testid="theme-list"] [aria-busy="false"]')
    app.files = files
  })
  after(async () => {
    await app?.close()
    if (work) await rm(work, { recursive: true, force: true })
  })

  test('after sleep and wake with the page open, the clip plays again; a picture and a GIF show again', async () => {
    const { files } = app
    await screenShows([isRed, isBlue], 'the clip before sleep')
    const clipBack = await sleepAndWake()
    await screenShows([isRed, isBlue, isRed], 'the clip after wake')
    console.log(`# clip: first frame ${clipBack} ms after the page heard of the wake`)

    await card(files['picture.png']).click()
    await screenShows([showsPicture], 'the picture')
    const pictureBack = await sleepAndWake()
    await screenShows([showsPicture], 'the picture after wake')

    await card(files['blink.gif']).click()
    await screenShows([isRed, isBlue], 'the GIF')
    const gifBack = await sleepAndWake()
    await screenShows([isRed, isBlue, isRed], 'the GIF after wake')
    console.log(`# picture ${pictureBack} ms, GIF ${gifBack} ms`)
    assert.deepEqual(app.problems, [])
  })

  test('a picture chosen while the next clip converts is on the screen at once, and stays when the conversion ends', async () => {
    const { files } = app
    await card(files['redblue.mp4']).click()
    await screenShows([isRed, isBlue], 'the clip')
    const slow = await addMedium(join(work, 'slow1.mp4'))
    // Converting: the preview says so, and the screen still plays the old clip.
    await page.waitForSelector('[data-testid="preview-loading-label"]')
    await screenShows([isRed, isBlue], 'the old clip while the new one converts')
    const from = sent.length
    const clicked = Date.now()
    await card(files['picture.png']).click()
    // The picture while the clip still converts (checked below), however long
    // it takes on a busy machine.
    await screenShows([showsPicture], 'the picture during the conversion')
    const shown = Date.now() - clicked
    console.log(`# picture on the screen ${shown} ms after the click`)
    const done = (p) => p.some((e) => e.message === 'themesMp4TranscodeDone')
    assert.ok(!done(await progress()), 'the conversion was still running')
    assert.equal(await page.locator('[data-testid="preview-loading"]').count(), 0)
    // The conversion ends in the background; the choice made after it stays.
    await until(async () => done(await progress()), 'the end of the conversion', 180_000)
    await prepared(slow)
    // The choice stays while the page takes the converted clip in, and after.
    await new Promise((r) => setTimeout(r, 2000))
    await screenShows([showsPicture], 'the picture after the conversion')
    const later = sent.slice(from).filter((c) => /native_mp4/.test(c.name) && c.args?.fileName === slow)
    assert.deepEqual(later, [])
    assert.deepEqual(app.problems, [])
  })

  test('picking a picture again while a clip converts leaves no loading layer over it', async () => {
    const { files } = app
    assert.equal(await activeFile(), files['picture.png'])
    const before = (await progress()).length
    const slow = await addMedium(join(work, 'slow2.mp4'))
    await page.waitForSelector('[data-testid="preview-loading-label"]')
    await card(files['picture.png']).click()
    await screenShows([showsPicture], 'the picture')
    await page.waitForSelector('[data-testid="preview-loading"]', { state: 'detached' })
    await until(async () => (await progress()).slice(before).some((e) => e.message === 'themesMp4TranscodeDone'), 'the end of the conversion', 180_000)
    await prepared(slow)
    // No layer comes back while the page takes the converted clip in, nor after.
    await new Promise((r) => setTimeout(r, 1000))
    assert.equal(await page.locator('[data-testid="preview-loading"]').count(), 0)
    await screenShows([showsPicture], 'the picture after the conversion')
    if (process.env.ZL_KEEP_SHOTS) await page.screenshot({ path: '/tmp/zl-follow-page.png' })
    assert.deepEqual(app.problems, [])
  })
})
