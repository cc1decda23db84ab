// The frame road end to end: pictures posted through the harness reach the
// simulated screens, which save what they show as PNG files (--frames-dir).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { callCommand, startHarness } from './harness.mjs'
import { ffmpeg, meanAbsDiff, waitForPicture } from './pictures.mjs'

const SRC_W = 640
const SRC_H = 360

const SCREENS = {
  rgb565: { serial: 'TFT0101' },
  rgb888: { serial: 'TFT0102' },
  bgr: { serial: 'TFT0103', rgb888Bgr: true },
  jpeg: { serial: 'TFT0104' },
}
const keyOf = (serial) => `USB\\VID_33C3&PID_3064\\${serial}`

let harness
let framesDir
let jpeg

const ipc = (command, body) => callCommand(harness.url, command, body)

async function postJpeg(serial, bytes) {
  const res = await fetch(new URL('ipc/tft_set_viewport_jpeg', harness.url), {
    method: 'POST',
    headers: {
      'Content-Type': 'application/octet-stream',
      'X-ZL-Args': encodeURIComponent(JSON.stringify({ serialNumber: keyOf(serial) })),
      'X-ZL-Binary-Key': 'jpeg',
    },
    body: bytes,
  })
  assert.equal(res.status, 200, await res.text())
}

// A smooth picture whose red and blue differ everywhere, so a swapped byte
// order or a wrong stretch shows.
function sourcePixels() {
  const rgb = Buffer.alloc(SRC_W * SRC_H * 3)
  for (let y = 0; y < SRC_H; y++)
    for (let x = 0; x < SRC_W; x++) {
      const i = (y * SRC_W + x) * 3
      rgb[i] = Math.round((x * 255) / (SRC_W - 1))
      rgb[i + 1] = Math.round((y * 255) / (SRC_H - 1))
      rgb[i + 2] = 255 - Math.round((x * 200) / (SRC_W - 1))
    }
  return rgb
}

// The reference: ffmpeg's own decode of the posted JPEG at the asked size.
const referenceDecode = (w, h) =>
  ffmpeg(['-i', 'pipe:0', '-vf', `scale=${w}:${h}:flags=bilinear`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], jpeg)

// Waits until the screen's PNG shows a picture of the given size.
const shownPicture = (serial, width, height) => waitForPicture(join(framesDir, `${serial}.png`), width, height)

describe('frames through the harness reach the simulated screens', () => {
  before(async () => {
    harness = await startHarness({
      extraArgs: (dir) => ['--devices', join(dir, 'devices.json'), '--frames-dir', join(dir, 'frames')],
      async prepare(dir) {
        framesDir = join(dir, 'frames')
        const devices = Object.values(SCREENS).map(({ serial, rgb888Bgr }) => ({
          kind: 'winusb',
          vendorId: 0x33c3,
          productId: 0x3064,
          serial,
          rgb888Bgr: rgb888Bgr ?? false,
        }))
        await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
      },
    })
    jpeg = await ffmpeg(
      ['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${SRC_W}x${SRC_H}`, '-i', 'pipe:0', '-q:v', '2', '-f', 'mjpeg', 'pipe:1'],
      sourcePixels(),
    )
  })
  after(async () => {
    for (const { serial } of Object.values(SCREENS)) await ipc('tft_stop_viewport_send', { serialNumber: keyOf(serial) })
    await harness?.stop()
  })

  const stretched = [
    // name, screen, imageFormat (1 RGB565, 2 RGB888), BGR session, tolerance
    // (mean absolute difference per byte)
    ['RGB565', SCREENS.rgb565, 1, false, 6],
    ['RGB888', SCREENS.rgb888, 2, false, 4],
    ['RGB888 in B G R order', SCREENS.bgr, 2, true, 4],
  ]
  for (const [name, screen, imageFormat, rgb888Bgr, tolerance] of stretched) {
    test(`a ${SRC_W} x ${SRC_H} JPEG shows stretched to 480 x 480 on an ${name} screen`, async () => {
      const started = await ipc('tft_start_viewport_send', {
        serialNumber: keyOf(screen.serial),
        width: 480,
        height: 480,
        imageFormat,
        rgb888Bgr,
      })
      assert.equal(started.status, 200, String(started.value))
      await postJpeg(screen.serial, jpeg)
      const shown = await shownPicture(screen.serial, 480, 480)
      const diff = meanAbsDiff(shown.rgb, await referenceDecode(480, 480))
      assert.ok(diff < tolerance, `mean difference ${diff.toFixed(2)}`)
    })
  }

  test('a JPEG session passes the picture through unchanged', async () => {
    const started = await ipc('tft_start_viewport_send', { serialNumber: keyOf(SCREENS.jpeg.serial), imageFormat: 3 })
    assert.equal(started.status, 200, String(started.value))
    await postJpeg(SCREENS.jpeg.serial, jpeg)
    const shown = await shownPicture(SCREENS.jpeg.serial, SRC_W, SRC_H)
    const diff = meanAbsDiff(shown.rgb, await referenceDecode(SRC_W, SRC_H))
    assert.ok(diff < 2, `mean difference ${diff.toFixed(2)}`)
  })
})
