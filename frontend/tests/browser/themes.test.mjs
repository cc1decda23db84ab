// A screen's themes end to end: the screen page in Chromium, the real back
// end through the harness, simulated screens that save what they show
// (--frames-dir) and the device log. What a theme looks like on the screen
// is checked against ffmpeg's own rendering of the same picture.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { answerDialogs, copyResources, launchChromium, settledBox, startHarness, SUITE_MS, until, WAIT_MS } from './harness.mjs'
import { ffmpeg, gradientPixels, meanAbsDiff, readPng, waitForPicture, writePng } from './pictures.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const FIXTURE = resolve(here, '../../../tests/fixtures/hwinfo/desktop.json')
const WAIT = { timeout: WAIT_MS }
const RGB_SCREEN = 'TFT0201'
const JPEG_SCREEN = 'TFT0202'
const RGB_KEY = `USB\\VID_33C3&PID_3064\\${RGB_SCREEN}`
const JPEG_KEY = `USB\\VID_5AD2&PID_4010\\${JPEG_SCREEN}`
// The largest frame a JPEG screen takes, header included.
const JPEG_FRAME_LIMIT = 262_144
const PIC_W = 800
const PIC_H = 400

let harness
let browser
let page
let work
let framesDir
const problems = []

async function deviceLog() {
  const text = await readFile(join(harness.installDir, 'devices.log'), 'utf8')
  return text
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
}
const framesOf = (log, serial) => log.filter((e) => e.serial === serial && e.kind === 'winusb' && e.head)


// A smooth picture whose corners all differ, so a wrong turn, crop or
// colour order shows.
const makePicture = (file) =>
  writePng(file, PIC_W, PIC_H, gradientPixels(PIC_W, PIC_H, (x, y) => [x * 255, y * 255, 255 - x * 150]))

// A looping GIF: half a second of red, then half a second of blue.
async function makeGif(file) {
  await ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=red:s=320x240:r=2:d=0.5',
    '-f', 'lavfi', '-i', 'color=c=blue:s=320x240:r=2:d=0.5',
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,split[a][b];[a]palettegen[p];[b][p]paletteuse',
    '-loop', '0', '-y', file,
  ])
}

// ffmpeg's rendering of the picture filling the screen as the user turned it.
const reference = (file, vf) => ffmpeg(['-i', file, '-vf', vf, '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])

function meanColour(png) {
  const sum = [0, 0, 0]
  for (let i = 0; i < png.rgb.length; i += 3) for (let c = 0; c < 3; c++) sum[c] += png.rgb[i + c]
  return sum.map((s) => s / (png.rgb.length / 3))
}

const screenFile = (serial) => join(framesDir, `${serial}.png`)
const cards = () => page.locator('[data-testid="theme-card"]')
const cardFiles = () => page.locator('[data-testid="theme-card"]').evaluateAll((els) => els.map((e) => e.dataset.file))
const activeFile = () => page.locator('[data-testid="theme-card"][data-active="1"]').getAttribute('data-file')

// The file the next open or save dialog answers.
let dialogAnswer = null


// Waits for a toast whose text matches; answers every toast's text.
async function toast(re) {
  await page.waitForFunction(
    (source) => [...document.querySelectorAll('.n-message')].some((m) => new RegExp(source).test(m.textContent)),
    re.source,
    WAIT,
  )
  return (await page.locator('.n-message').allTextContents()).join(' | ')
}

// The theme editor opens for a new medium and for a card's edit button.
async function saveEditor() {
  await page.waitForSelector('[data-theme-editor]')
  await page.click('[data-action="theme-editor-save"]')
  await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
}

// The card may sit at the clipped bottom edge of the scrolling list.
async function editTheme(file) {
  await page.locator(`[data-testid="theme-card"][data-file="${file}"] [data-action="theme-edit"]`).dispatchEvent('click')
  await page.waitForSelector('[data-theme-editor]')
}

const storedTheme = (key, file) =>
  page.evaluate(
    ([k, f]) => JSON.parse(localStorage.getItem(`hmi-tft-device-theme-${k}`)).themes.find((t) => t.fileName === f),
    [key, file],
  )

// How far two 640 x 480 pictures differ inside a box (x, y, w, h).
function boxDiff(a, b, [x0, y0, w, h]) {
  let sum = 0
  for (let y = y0; y < y0 + h; y++)
    for (let i = (y * 640 + x0) * 3; i < (y * 640 + x0 + w) * 3; i++) sum += Math.abs(a[i] - b[i])
  return sum / (w * h * 3)
}

// The part of a PIC_W x PIC_H picture that a crop shows on a 640 x 480 screen.
function cropWindow({ scale, offsetX, offsetY }) {
  const k = Math.max(640 / PIC_W, 480 / PIC_H) * scale
  const w = 640 / k
  const h = 480 / k
  const ox = Math.max(0, (PIC_W * k - 640) / 2)
  const oy = Math.max(0, (PIC_H * k - 480) / 2)
  const cx = PIC_W / 2 - (offsetX * ox) / k
  const cy = PIC_H / 2 - (offsetY * oy) / k
  return [w, h, cx - w / 2, cy - h / 2].map(Math.round)
}

async function drag(from, to) {
  await page.mouse.move(from.x, from.y)
  await page.mouse.down()
  await page.mouse.move(to.x, to.y, { steps: 8 })
  await page.mouse.up()
}

async function openScreen(key) {
  if (await page.locator('[data-panel="tft-device"]').count()) await page.click('[data-action="back"]')
  await page.click(`[data-testid="device-list"] [data-device-key="${key.replaceAll('\\', '\\\\')}"]`)
  await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
  // Its theme cards come a few a frame: all of them.
  await page.waitForSelector('[data-testid="theme-list"] [aria-busy="false"]')
}

describe('themes on the simulated screens', { timeout: SUITE_MS }, () => {
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-themes-'))
    await makePicture(join(work, 'picture.png'))
    await makeGif(join(work, 'blink.gif'))
    harness = await startHarness({
      env: { ZL_HWINFO_FIXTURE: FIXTURE },
      extraArgs: (dir) => [
        '--devices', join(dir, 'devices.json'),
        '--device-log', join(dir, 'devices.log'),
        '--frames-dir', join(dir, 'frames'),
      ],
      async prepare(dir) {
        framesDir = join(dir, 'frames')
        await copyResources(dir, ['HWINFO', 'cache', 'ffmpeg'])
        const devices = [
          // This panel takes RGB888 in B G R order, as its profile says.
          { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: RGB_SCREEN, rgb888Bgr: true },
          { kind: 'winusb', vendorId: 0x5ad2, productId: 0x4010, serial: JPEG_SCREEN },
        ]
        await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
      },
    })
    browser = await launchChromium()
    browser.context.setDefaultTimeout(WAIT.timeout)
    page = await browser.context.newPage()
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
    page.on('console', (m) => {
      // Expected refusals: the harness has no tray host, and the tray icon
      // file is looked up in the resources before the built-in one is used.
      const expected = /\/asset\/|\/ipc\/plugin%3A(tray|menu)%7C/
      if (m.type() === 'error' && !expected.test(m.location().url)) problems.push(`${m.text()} ${m.location().url}`)
      // The page's own warnings of the screen road (a pack preview not written…).
      if (m.type() === 'warning' && m.text().startsWith('[TFT]')) problems.push(m.text())
    })
    await answerDialogs(page, harness.url, () => dialogAnswer)
    await page.goto(`${harness.url}#/diyScreen`, WAIT)
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
    await openScreen(RGB_KEY)
  })
  after(async () => {
    await browser?.close()
    await harness?.stop()
    if (work) await rm(work, { recursive: true, force: true })
  })

  test('the screen lists its five built-in themes and plays the first one on the screen', async () => {
    assert.deepEqual(await cardFiles(), [1, 2, 3, 4, 5].map((n) => `640x480px0${n}.mp4`))
    assert.equal(await activeFile(), '640x480px01.mp4')
    // The clip plays on the screen: a lit picture, then a different one.
    const lit = (p) => meanColour(p).reduce((x, y) => x + y) > 60
    const first = await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: lit })
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, {
      accept: (p) => lit(p) && meanAbsDiff(p.rgb, first.rgb) > 3,
    })
  })

  test('an imported picture fills the screen at every rotation', async () => {
    dialogAnswer = join(work, 'picture.png')
    await page.click('[data-action="theme-add"]')
    await toast(/主题导入成功|Theme imported/)
    await saveEditor()
    await until(async () => (await cards().count()) === 6, 'the sixth card')
    const added = (await cardFiles())[5]
    assert.match(added, /\.png$/)
    assert.equal(await activeFile(), added)

    const src = join(work, 'picture.png')
    // rotation: what ffmpeg makes of the picture covering the turned frame
    const turns = [
      [0, 'scale=960:480,crop=640:480'],
      [90, 'scale=1280:640,crop=480:640,transpose=1'],
      [180, 'scale=960:480,crop=640:480,hflip,vflip'],
      [270, 'scale=1280:640,crop=480:640,transpose=2'],
    ]
    for (const [rotation, vf] of turns) {
      if (rotation) await page.click('[data-action="rotate-cw"]')
      assert.equal((await page.getByTestId('tft-rotation-value').textContent()).trim(), `${rotation}°`)
      const want = await reference(src, vf)
      let diff = Infinity
      await waitForPicture(screenFile(RGB_SCREEN), 640, 480, {
        accept: (png) => (diff = meanAbsDiff(png.rgb, want)) < 8,
      }).catch(async (e) => {
        if (process.env.ZL_KEEP_SHOTS) {
          await writeFile(`/tmp/zl-screen-${rotation}.png`, await readFile(screenFile(RGB_SCREEN)))
          await page.screenshot({ path: `/tmp/zl-page-${rotation}.png` })
          console.log(JSON.stringify(framesOf(await deviceLog(), RGB_SCREEN).slice(-5)))
        }
        throw new Error(`at ${rotation}°: mean difference ${diff.toFixed(1)} (${e.message})`)
      })
    }
    await page.click('[data-action="rotate-cw"]')
    assert.equal((await page.getByTestId('tft-rotation-value').textContent()).trim(), '0°')
  })

  test('the theme editor renames the picture theme and crops it; the screen shows the crop', async () => {
    const picture = await activeFile()
    await editTheme(picture)
    await page.locator('[data-field="theme-name"] input').fill('Gradient')
    await page.click('[data-action="theme-crop"]')
    await page.waitForSelector('[data-crop-editor] [data-ready="1"]')
    // The top-left corner dragged to the middle: half the window, zoom 2.
    const win = await settledBox(page.locator('[data-crop-window]'))
    const corner = await page.locator('[data-crop-window] [data-corner="tl"]').boundingBox()
    await drag(
      { x: corner.x + corner.width / 2, y: corner.y + corner.height / 2 },
      { x: win.x + win.width / 2, y: win.y + win.height / 2 },
    )
    await page.click('[data-action="crop-confirm"]')
    await saveEditor()

    const stored = await storedTheme(RGB_KEY, picture)
    assert.equal(stored.name, 'Gradient')
    assert.ok(Math.abs(stored.crop.scale - 2) < 0.05, `scale ${stored.crop.scale}`)
    await until(async () => (await page.locator('[data-testid="theme-card"][data-active="1"]').textContent()).includes('Gradient'), 'the new name')
    const [w, h, x, y] = cropWindow(stored.crop)
    const want = await reference(join(work, 'picture.png'), `crop=${w}:${h}:${x}:${y},scale=640:480`)
    let diff = Infinity
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, {
      accept: (png) => (diff = meanAbsDiff(png.rgb, want)) < 8,
    }).catch((e) => {
      throw new Error(`cropped: mean difference ${diff.toFixed(1)} (${e.message})`)
    })
  })

  test('a gauge added in the theme editor shows on the screen and follows a drag on the preview', async () => {
    const picture = await activeFile()
    const { crop } = await storedTheme(RGB_KEY, picture)
    const [w, h, x, y] = cropWindow(crop)
    const background = await reference(join(work, 'picture.png'), `crop=${w}:${h}:${x}:${y},scale=640:480`)
    // a new gauge's place in slot 0 (0.32, 0.28) and where it is dragged (0.7, 0.7)
    const first = [115, 44, 180, 180]
    const second = [358, 246, 180, 180]
    const shows = (png, box) => boxDiff(png.rgb, background, box) > 15
    const bare = (png, box) => boxDiff(png.rgb, background, box) < 8

    await editTheme(picture)
    await page.click('[data-theme-editor] [data-slot="0"]')
    await page.waitForSelector('[data-widget-editor]')
    await page.click('.cyber-modal .cyber-modal__footer .n-button--primary-type')
    await page.waitForSelector('[data-widget-editor]', { state: 'detached' })
    await saveEditor()
    const [gauge] = (await storedTheme(RGB_KEY, picture)).widgets
    assert.deepEqual([gauge.dataSource, gauge.style, gauge.x, gauge.y, gauge.slotIndex], ['cpu_temp', 'gauge-01', 0.32, 0.28, 0])
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => shows(p, first) && bare(p, second) })

    await editTheme(picture)
    const overlay = await settledBox(page.locator('[data-theme-editor] [data-testid="preview-overlay"]'))
    const at = (fx, fy) => ({ x: overlay.x + fx * overlay.width, y: overlay.y + fy * overlay.height })
    await drag(at(0.32, 0.28), at(0.7, 0.7))
    await saveEditor()
    const [moved] = (await storedTheme(RGB_KEY, picture)).widgets
    assert.ok(Math.abs(moved.x - 0.7) < 0.01 && Math.abs(moved.y - 0.7) < 0.01, `moved to ${moved.x}, ${moved.y}`)
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => bare(p, first) && shows(p, second) })
  })

  test('an imported GIF plays its frames on the screen', async () => {
    dialogAnswer = join(work, 'blink.gif')
    await page.click('[data-action="theme-add"]')
    await saveEditor()
    await until(async () => (await cards().count()) === 7, 'the seventh card')
    assert.match(await activeFile(), /\.gif$/)
    const isRed = ([r, g, b]) => r > 200 && g < 40 && b < 40
    const isBlue = ([r, g, b]) => b > 200 && r < 40 && g < 40
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => isRed(meanColour(p)) })
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => isBlue(meanColour(p)) })
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => isRed(meanColour(p)) })
  })

  test('the active theme exports as a pack with its preview picture, and the pack imports back', async () => {
    const pack = join(work, 'blink-pack.qz')
    dialogAnswer = pack
    await page.click('[data-action="theme-export"]')
    await toast(/\.qz/)
    assert.ok(existsSync(pack), 'the pack was written')
    assert.ok(existsSync(join(work, 'blink-pack.jpg')), `the preview was written (${problems.join(' | ')})`)
    const preview = await ffmpeg(['-i', join(work, 'blink-pack.jpg'), '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])
    assert.equal(preview.length, 640 * 480 * 3, 'a preview at the screen size')

    await page.locator('[data-testid="theme-card"]').first().click()
    await until(async () => (await activeFile()) === '640x480px01.mp4', 'the first theme active again')
    dialogAnswer = pack
    await page.click('[data-action="theme-add"]')
    await until(async () => (await cards().count()) === 8, 'the eighth card')
    // The pack's medium is kept scrambled under a name of its own.
    const imported = await activeFile()
    assert.match(imported, /^user-\d+\.qz$/)
    assert.equal((await cardFiles()).at(-1), imported)
    const isBlue = ([r, g, b]) => b > 200 && r < 40 && g < 40
    await waitForPicture(screenFile(RGB_SCREEN), 640, 480, { accept: (p) => isBlue(meanColour(p)) })
  })

  test('deleting an imported theme removes its card and its file; the built-ins stay', async () => {
    const before = await cardFiles()
    const file = before[5]
    const findFile = async () => {
      const all = await readdir(harness.installDir, { recursive: true })
      return all.some((p) => p.endsWith(file))
    }
    assert.ok(await findFile(), 'the imported picture is on disk')
    await page.locator(`[data-testid="theme-card"][data-file="${file}"] [data-action="theme-delete"]`).click()
    await until(async () => (await cards().count()) === before.length - 1, 'one card fewer')
    assert.deepEqual(await cardFiles(), before.filter((f) => f !== file))
    await until(async () => !(await findFile()), 'the file gone')
    const stored = await page.evaluate(
      (key) => JSON.parse(localStorage.getItem(`hmi-tft-device-theme-${key}`)),
      RGB_KEY,
    )
    assert.deepEqual(
      stored.themes.map((t) => t.fileName),
      before.filter((f) => f !== file),
    )
  })

  test('an editor that keeps none of the files it imported leaves none of them behind', async () => {
    const userFiles = async () =>
      (await readdir(join(harness.installDir, 'resources', 'user-themes'))).filter((f) => f.startsWith('user-')).sort()
    const kept = await userFiles()
    const before = await cardFiles()
    // A new medium whose editor is cancelled: no card, no file.
    dialogAnswer = join(work, 'picture.png')
    await page.click('[data-action="theme-add"]')
    await page.waitForSelector('[data-theme-editor]')
    assert.equal((await userFiles()).length, kept.length + 1)
    await page.click('[data-action="theme-editor-cancel"]')
    await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
    await until(async () => (await userFiles()).join() === kept.join(), 'the new file gone')
    assert.deepEqual(await cardFiles(), before)
    // A theme whose background is replaced and the editor cancelled: the
    // replacement goes, the theme's own file stays.
    // Its answer reaches the page only after the editor closed, as on a busy
    // machine where the user cancels while the import is still on its way.
    const own = before.find((f) => f.startsWith('user-'))
    await editTheme(own)
    dialogAnswer = join(work, 'blink.gif')
    let answer = () => {}
    const answered = new Promise((resolve) => (answer = resolve))
    const IMPORT = '**/ipc/tft_import_theme_asset'
    await page.route(IMPORT, async (route) => {
      const response = await route.fetch()
      await answered
      await route.fulfill({ response })
    })
    try {
      await page.click('[data-action="theme-replace-background"]')
      await until(async () => (await userFiles()).length === kept.length + 1, 'the replacement imported')
      await page.click('[data-action="theme-editor-cancel"]')
      await page.waitForSelector('[data-theme-editor]', { state: 'detached' })
    } finally {
      answer()
      await page.unroute(IMPORT)
    }
    await until(async () => (await userFiles()).join() === kept.join(), 'the replacement gone')
    assert.ok(kept.includes(own))
  })

  test('a JPEG screen gets JPEG frames within its limit', async () => {
    await openScreen(JPEG_KEY)
    assert.deepEqual(await cardFiles(), ['640x480px01.mp4', '640x480px02.mp4'])
    const frames = await until(async () => {
      const f = framesOf(await deviceLog(), JPEG_SCREEN)
      return f.length >= 10 && f
    }, 'ten frames on the JPEG screen')
    for (const f of frames) assert.ok(f.length <= JPEG_FRAME_LIMIT, `a frame of ${f.length} bytes`)
    const shown = readPng(await readFile(screenFile(JPEG_SCREEN)))
    assert.deepEqual([shown.width, shown.height], [640, 480])
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})
