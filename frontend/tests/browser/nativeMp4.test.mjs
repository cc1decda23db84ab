// Clip themes played by the back end itself while the screen's page is open:
// the page starts, switches and turns the clip and keeps its widgets laid
// over it; the simulated screen (--frames-dir) shows the result.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { copyFile, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { answerDialogs, openDeviceApp, recordCalls, settledBox, SUITE_MS, until as waitUntil, WAIT_MS } from './harness.mjs'
import { ffmpeg, waitForPicture } from './pictures.mjs'

const SCREEN = 'TFT0401'
const KEY = `USB\\VID_33C3&PID_3064\\${SCREEN}`
// Where a new gauge lands (slot 0) on a 640 x 480 screen, and a place far from it.
const GAUGE_BOX = [115, 44, 180, 180]
const FAR_BOX = [420, 320, 180, 120]

let app
let page
let work
let framesDir
let problems
// The screen commands the page sent, in order, with their arguments.
const sent = []
// The page's calls preparing a clip for playing.
let prepares
// The imported clip that claims ten hours.
let tooLong = null

// A looping clip: half a second of one colour, half a second of another.
async function makeClip(file, a, b) {
  await ffmpeg([
    '-f', 'lavfi', '-i', `color=c=${a}:s=640x480:r=30:d=0.5`,
    '-f', 'lavfi', '-i', `color=c=${b}:s=640x480:r=30:d=0.5`,
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,loop=loop=3:size=30',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', file,
  ])
}

// A clip of two frames ten hours apart: a kilobyte that claims ten hours.
async function makeTenHourClip(file) {
  const [a, b, list] = [file + '.a.png', file + '.b.png', file + '.txt']
  await ffmpeg(['-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', '-y', a])
  await ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:s=64x48', '-frames:v', '1', '-y', b])
  await writeFile(list, `file '${a}'\nduration 36000\nfile '${b}'\n`)
  await ffmpeg(['-f', 'concat', '-safe', '0', '-i', list, '-fps_mode', 'passthrough', '-c:v', 'mpeg4', '-y', file])
}

function boxMean(png, [x0, y0, w, h]) {
  const sum = [0, 0, 0]
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) for (let c = 0; c < 3; c++) sum[c] += png.rgb[(y * 640 + x) * 3 + c]
  return sum.map((s) => s / (w * h))
}

// Pixels of the gauge's grey ring and its text: neither of the clip's colours.
function greyPixels(png, [x0, y0, w, h]) {
  let n = 0
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) {
      const i = (y * 640 + x) * 3
      const [r, g, b] = [png.rgb[i], png.rgb[i + 1], png.rgb[i + 2]]
      if (Math.max(r, g, b) - Math.min(r, g, b) < 40 && r > 90) n++
    }
  return n
}

const isRed = ([r, g, b]) => r > 180 && g < 60 && b < 60
const isBlue = ([r, g, b]) => b > 180 && r < 60 && g < 60
const isGreen = ([r, g, b]) => g > 90 && r < 60 && b < 60

const screenFile = () => join(framesDir, `${SCREEN}.png`)
const cards = () => page.locator('[data-testid="theme-card"]')
const activeFile = () => page.locator('[data-testid="theme-card"][data-active="1"]').getAttribute('data-file')
const names = () => sent.map((c) => c.name)
const last = (name) => sent.filter((c) => c.name === name).at(-1)

// Waits for what the page sent; a failure lists every command sent so far.
const until = (check, what, timeout = WAIT_MS) => waitUntil(check, what, timeout, () => `sent: ${names().join(' ')}`)

// How far the clip the preview shows is from the screen's at the next sync event, in seconds.
const previewDrift = () =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const ws = new WebSocket(new URL('events', location.href.replace(/^http/, 'ws').replace(/#.*$/, '')))
        // No event, or no clip with a length yet: not in step (asked again).
        const timer = setTimeout(() => {
          ws.close()
          resolve({ drift: Infinity })
        }, 5000)
        ws.onmessage = (m) => {
          const { event, payload } = JSON.parse(m.data)
          if (event !== 'tft-native-mp4-sync') return
          const plane = document.querySelector('[data-panel="tft-device"] canvas.device-preview__crop-plane')
          const d = Number(plane?.clipDuration)
          const shown = Number(plane?.clipTime)
          if (!plane || !(d > 0) || !Number.isFinite(shown)) return
          clearTimeout(timer)
          ws.close()
          const drift = ((((shown - (payload.mediaSec % d) + d / 2) % d) + d) % d) - d / 2
          resolve({ drift })
        }
      }),
  )

// The points of the clip the preview showed over `ms`, sampled every display frame.
const shownTimes = (ms) =>
  page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const seen = []
        const end = performance.now() + ms
        const look = () => {
          const t = Number(document.querySelector('[data-panel="tft-device"] canvas.device-preview__crop-plane')?.clipTime)
          if (Number.isFinite(t) && seen.at(-1) !== t) seen.push(t)
          if (performance.now() < end) requestAnimationFrame(look)
          else resolve(seen)
        }
        look()
      }),
    ms,
  )

let dialogAnswer = null
async function importClip(file) {
  dialogAnswer = file
  const before = await cards().count()
  await page.click('[data-action="theme-add"]')
  await saveEditor()
  await until(async () => (await cards().count()) === before + 1, 'the new card')
}

async function saveEditor() {
  await page.waitForSelector('[data-theme-editor]')
  await page.click('[data-action="theme-editor-save"]')
  await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
}

describe('clip themes played natively', { timeout: SUITE_MS }, () => {
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-native-'))
    await makeClip(join(work, 'redblue.mp4'), 'red', 'blue')
    await makeClip(join(work, 'green.mp4'), 'green', 'green')
    await makeTenHourClip(join(work, 'tenhours.mp4'))
    app = await openDeviceApp({
      devices: [{ kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: SCREEN, rgb888Bgr: true }],
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      route: '/diyScreen',
      frames: true,
      warnings: /^\[TFT\]/,
    })
    ;({ page, framesDir, problems } = app)
    page.on('request', (r) => {
      const m = /\/ipc\/(tft_[a-z0-9_]+)$/.exec(r.url())
      if (!m || m[1] === 'tft_set_viewport_jpeg') return
      let args = null
      try {
        args = r.postDataJSON()
      } catch {
        // binary bodies carry nothing looked at here
      }
      sent.push({ name: m[1], args })
    })
    prepares = recordCalls(page, 'prepare_mp4_for_playback')
    await answerDialogs(page, app.harness.url, () => dialogAnswer)
    await page.click(`[data-testid="device-list"] [data-device-key="${KEY.replaceAll('\\', '\\\\')}"]`)
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    // Its theme cards come a few a frame: all of them.
    await page.waitForSelector('[data-testid="theme-list"] [aria-busy="false"]')
  })
  after(async () => {
    await app?.close()
    if (work) await rm(work, { recursive: true, force: true })
  })

  test('the first clip plays natively once the send session is held, and the preview shows its own copy', async () => {
    await until(() => names().includes('tft_start_native_mp4_send'), 'the native start')
    const order = names()
    assert.ok(order.indexOf('tft_start_viewport_send') < order.indexOf('tft_start_native_mp4_send'), order.join(' '))
    const start = last('tft_start_native_mp4_send').args
    assert.equal(start.fileName, '640x480px01.mp4')
    assert.deepEqual(
      [start.paintRotate, start.width, start.height, start.imageFormat, start.rgb888Bgr, start.crop],
      [0, 640, 480, 2, true, { scale: 1, offsetX: 0, offsetY: 0 }],
    )
    assert.match(start.playbackPath, /\.mp4$/)
    // The preview decodes the clip onto a plane of its own; its underlay canvas stands aside.
    await page.waitForSelector('[data-panel="tft-device"] canvas.device-preview__crop-plane')
    assert.equal(await page.locator('[data-panel="tft-device"] video').count(), 0)
    assert.equal(await page.locator('[data-panel="tft-device"] [data-testid="preview-underlay"]').evaluate((c) => getComputedStyle(c).visibility), 'hidden')
    assert.ok(!names().includes('tft_stop_native_mp4_send'))
    // The preview's copy follows the screen's clip closely, pass after pass.
    await until(async () => {
      const { drift } = await previewDrift()
      return Math.abs(drift) < 0.2
    }, 'the preview in step with the screen')
    const shown = await shownTimes(1500)
    assert.ok(shown.length > 15, `frames shown: ${shown.join(' ')}`)
  })

  test('an imported clip with a gauge: one switch, and the screen shows the clip moving under the gauge', async () => {
    await importClip(join(work, 'redblue.mp4'))
    const clip = await activeFile()
    await until(() => last('tft_switch_native_mp4')?.args.fileName === clip, 'the switch to the imported clip')

    // A gauge in slot 0, through the theme editor.
    await page.locator(`[data-testid="theme-card"][data-file="${clip}"] [data-action="theme-edit"]`).dispatchEvent('click')
    await page.waitForSelector('[data-theme-editor]')
    await page.click('[data-theme-editor] [data-slot="0"]')
    await page.waitForSelector('[data-widget-editor]')
    await page.click('.cyber-modal .cyber-modal__footer .n-button--primary-type')
    await page.waitForSelector('[data-widget-editor]', { state: 'detached' })
    await saveEditor()

    const gauge = (p) => greyPixels(p, GAUGE_BOX) > 400 && greyPixels(p, FAR_BOX) === 0
    await waitForPicture(screenFile(), 640, 480, { accept: (p) => gauge(p) && isRed(boxMean(p, FAR_BOX)) })
    await waitForPicture(screenFile(), 640, 480, { accept: (p) => gauge(p) && isBlue(boxMean(p, FAR_BOX)) })
    await waitForPicture(screenFile(), 640, 480, { accept: (p) => gauge(p) && isRed(boxMean(p, FAR_BOX)) })
    assert.ok(names().includes('tft_set_native_mp4_widget_patches'))
    // The preview's copy (4 s) loops on its own timing, frame after frame.
    const shown = await shownTimes(5000)
    assert.ok(shown.length > 60, `frames shown: ${shown.join(' ')}`)
    assert.ok(shown.some((t, i) => i > 0 && t < shown[i - 1] - 2), `a loop in ${shown.join(' ')}`)
    if (process.env.ZL_KEEP_SHOTS) {
      await copyFile(screenFile(), '/tmp/zl-native-screen.png')
      await page.screenshot({ path: '/tmp/zl-native-page.png' })
    }
  })

  test('switching to another clip sends one switch, after a forced widget push', async () => {
    const from = sent.length
    await importClip(join(work, 'green.mp4'))
    const clip = await activeFile()
    await waitForPicture(screenFile(), 640, 480, { accept: (p) => isGreen(boxMean(p, FAR_BOX)) })
    // A new clip on the screen starts over: the preview goes back with it.
    await until(async () => Math.abs((await previewDrift()).drift) < 0.2, 'the preview in step with the new clip')
    // The page is done with the switch; no other follows it for a while.
    await new Promise((r) => setTimeout(r, 1500))
    const after = sent.slice(from).map((c) => c.name)
    const switches = sent.slice(from).filter((c) => c.name === 'tft_switch_native_mp4')
    assert.deepEqual(switches.map((c) => c.args.fileName), [clip], after.join(' '))
    const at = after.indexOf('tft_switch_native_mp4')
    assert.equal(after[at - 1], 'tft_set_native_mp4_widget_patches', after.join(' '))
    assert.ok(!after.includes('tft_start_native_mp4_send'), after.join(' '))
  })

  test('turning the screen switches the clip with the new rotation', async () => {
    for (const rotation of [90, 180, 270, 0]) {
      await page.click('[data-action="rotate-cw"]')
      await until(() => last('tft_switch_native_mp4')?.args.paintRotate === rotation, `the switch at ${rotation}°`)
    }
    // The 90° switch carries the green clip and the theme's crop.
    const turned = sent.filter((c) => c.name === 'tft_switch_native_mp4' && c.args.paintRotate === 90)
    assert.equal(turned.length, 1)
    assert.deepEqual(turned[0].args.crop, { scale: 1, offsetX: 0, offsetY: 0 })
  })

  test('a gauge near an edge stays whole on the screen when the screen is turned', async () => {
    const clip = await page.locator('[data-testid="theme-card"]').nth(5).getAttribute('data-file')
    await page.locator(`[data-testid="theme-card"][data-file="${clip}"]`).click()
    await until(() => last('tft_switch_native_mp4')?.args.fileName === clip, 'the switch back to the red and blue clip')
    // The gauge dragged towards the bottom right corner.
    await page.locator(`[data-testid="theme-card"][data-file="${clip}"] [data-action="theme-edit"]`).dispatchEvent('click')
    const overlay = await settledBox(page.locator('[data-theme-editor] [data-testid="preview-overlay"]'))
    const at = (fx, fy) => ({ x: overlay.x + fx * overlay.width, y: overlay.y + fy * overlay.height })
    await page.mouse.move(at(0.32, 0.28).x, at(0.32, 0.28).y)
    await page.mouse.down()
    await page.mouse.move(at(0.86, 0.8).x, at(0.86, 0.8).y, { steps: 8 })
    await page.mouse.up()
    await saveEditor()
    // The gauge's pixels on the screen, in the quarter of the screen where the
    // turn puts that corner of the picture, over a corner the clip alone fills.
    const CORNER = [20, 20, 80, 80]
    const clipShows = (p) => isRed(boxMean(p, CORNER)) || isBlue(boxMean(p, CORNER))
    const quarters = { 0: [320, 240, 320, 240], 90: [0, 240, 320, 240], 270: [320, 0, 320, 240] }
    let whole = 0
    await waitForPicture(screenFile(), 640, 480, {
      accept: (p) => clipShows(p) && (whole = greyPixels(p, quarters[0])) > 400 && greyPixels(p, [0, 0, 640, 480]) === whole,
    })
    for (const [clicks, rotation] of [[1, 90], [2, 270]]) {
      for (let i = 0; i < clicks; i++) await page.click('[data-action="rotate-cw"]')
      await until(() => last('tft_switch_native_mp4')?.args.paintRotate === rotation, `the switch at ${rotation}°`)
      let seen = 0
      await waitForPicture(screenFile(), 640, 480, {
        accept: (p) => clipShows(p) && Math.abs((seen = greyPixels(p, quarters[rotation])) - whole) < whole * 0.3,
      }).catch((e) => {
        throw new Error(`at ${rotation}°: ${seen} gauge pixels where the turn puts it, against ${whole} unturned (${e.message})`)
      })
    }
    await page.click('[data-action="rotate-cw"]')
    await until(() => last('tft_switch_native_mp4')?.args.paintRotate === 0, 'the switch back to 0°')
  })

  test('a clip that claims ten hours is not converted, and the preview says why', async () => {
    const from = sent.length
    const label = (where) => page.locator(`${where} [data-testid="preview-failed-label"]`)
    dialogAnswer = join(work, 'tenhours.mp4')
    await page.click('[data-action="theme-add"]')
    // The editor's preview tells at once (no conversion runs), then the panel's.
    await label('[data-theme-editor]').waitFor({ timeout: WAIT_MS })
    assert.equal(await label('[data-theme-editor]').textContent(), '视频过长：主题视频最长 10 分钟')
    assert.equal(
      await page.locator('[data-theme-editor] .device-preview__failure-reason').textContent(),
      '视频过长：主题视频最长 10 分钟，此视频长 10:00:00，未转码',
    )
    if (process.env.ZL_KEEP_SHOTS) await page.screenshot({ path: '/tmp/zl-native-too-long.png' })
    await saveEditor()
    const clip = (tooLong = await activeFile())
    await label('[data-panel="tft-device"]').waitFor({ timeout: WAIT_MS })
    // The screen had its refusal too: it lets go of the clip it played.
    await until(() => sent.slice(from).some((c) => c.name === 'tft_stop_native_mp4_send'), 'the screen giving up its clip')
    assert.ok(!sent.slice(from).some((c) => /native_mp4$/.test(c.name) && c.args?.fileName === clip))
    // The preview's note of the refusal is in the page's log.
    assert.ok(problems.some((p) => p.includes('视频过长')), problems.join('\n'))
  })

  test('hiding the window to the tray leaves the clip playing on the screen', async () => {
    const clip = await page.locator('[data-testid="theme-card"]').nth(5).getAttribute('data-file')
    await page.locator(`[data-testid="theme-card"][data-file="${clip}"]`).click()
    await until(() => last('tft_switch_native_mp4')?.args.fileName === clip, 'the switch back to the red and blue clip')
    await waitForPicture(screenFile(), 640, 480, { accept: (p) => isRed(boxMean(p, FAR_BOX)) })
    const from = sent.length
    const hidden = page.waitForRequest((r) => r.url().endsWith('/ipc/plugin%3Awindow%7Chide'))
    await page.click('[data-testid="window-close"]')
    await hidden
    for (const colour of [isBlue, isRed, isBlue])
      await waitForPicture(screenFile(), 640, 480, { accept: (p) => colour(boxMean(p, FAR_BOX)) })
    const after = sent.slice(from).map((c) => c.name)
    assert.ok(!after.some((n) => /^tft_stop_/.test(n)), after.join(' '))
  })

  test('nothing went wrong on the page', async () => {
    // The ten-hour clip is refused whenever it is asked for: by the previews,
    // the screen, and the card's thumbnail once its own reading of the clip
    // fails, which a slow machine finishes after the rest. Each refusal logs
    // its failed call, and a preview's refusal a note of it; nothing else is
    // excused.
    const refusals = () => prepares.filter((c) => tooLong && c.args.path.endsWith(`/${tooLong}`))
    await until(() => refusals().every((c) => c.status !== null), 'the answers to the ten-hour clip')
    let excused = refusals().filter((c) => c.status === 400).length
    const failedCall = /status of 400 .*\/ipc\/prepare_mp4_for_playback$/
    const left = problems.filter((p) => {
      if (p.includes('视频过长：主题视频最长 10 分钟，此视频长 10:00:00')) return false
      if (!failedCall.test(p) || excused === 0) return true
      excused--
      return false
    })
    assert.deepEqual(left, [])
  })
})
