// The curtain effects that follow the computer: screen sync reading a
// private X server's screen, and music reading a private sound server
// playing a tone; the harness's back end samples both for real, and the
// device log shows the LED colours the simulated controller got.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, SUITE_MS, until, waitForDeviceLog } from './harness.mjs'
import { startPulse, startXvfb } from './ambient.mjs'

// 100 LEDs on port 1: 50 colours, laid flat along the bottom two rows of the
// grid (25 columns x 2 rows), so every music bar crosses it.
const K1 = {
  kind: 'hid',
  vendorId: 0xf799,
  productId: 0x470a,
  serial: 'K1',
  product: 'Lighting Controller',
  inputReport: [1, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0],
}
const CONFIG = {
  activePanelName: 'curtain',
  activeModeList: [0, 0, 6],
  availableIoPorts: [100, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  ledSelfCheckCompleted: true,
  ioPortConfigs: { 0: { mode: 0, brightness: 50, speed: 50, direction: false, custList: [], modeCustLists: {},
    ledCount: 100, x: 0, y: 23, placement: 'horizontal', order: 'forward' } },
  curtainModeConfigs: { 6: { screenMode: 'average' } },
}

let xvfb
let pulse
let app
let harness
let page
let problems

const logFile = () => app.logFile
/** The colours (hex per LED) of the last complete sampling of port 1, or null. */
function lastSampling(log) {
  const k1 = log.filter((e) => e.serial === 'K1' && e.bytes.startsWith('012101'))
  for (let i = k1.length - 3; i >= 0; i--) {
    if (k1.slice(i, i + 3).map((e) => e.bytes.slice(6, 12)).join() !== '000339,010339,020324') continue
    const bytes = k1.slice(i, i + 3).map((e) => e.bytes.slice(12)).join('')
    return bytes.match(/.{6}/g)
  }
  return null
}
const waitForColours = (pick, what) =>
  waitForDeviceLog(logFile(), (l) => {
    const c = lastSampling(l)
    return c && pick(c) && c
  }, what)
const captureRunning = async () => (await callCommand(harness.url, 'get_capture_status')).value[0]

describe('curtain feeds from the screen and the audio output', { timeout: SUITE_MS }, () => {
  before(async () => {
    xvfb = await startXvfb()
    xvfb.paint('#2050c0')
    pulse = await startPulse()
    // The controller's page stays closed: the background service runs the curtain.
    app = await openDeviceApp({
      devices: [K1],
      env: { DISPLAY: xvfb.display, ...pulse.env },
      viewport: { width: 1440, height: 900 },
      init: (c) => localStorage.setItem('multiFancontroller', c),
      initArg: JSON.stringify(CONFIG),
      route: '/hardwareMonitor',
    })
    ;({ harness, page, problems } = app)
  })
  after(async () => {
    await app?.close()
    await pulse?.stop()
    await xvfb?.stop()
  })

  test('screen sync with the page closed: every LED takes the screen’s average, and follows it', async () => {
    await waitForColours((c) => c.every((x) => x === '2050c0'), 'the blue of the screen')
    assert.equal(await captureRunning(), true)
    xvfb.paint('#c08010')
    await waitForColours((c) => c.every((x) => x === 'c08010'), 'the orange of the screen')
  })

  test('music from the page: silence is black, a tone lights bars from the bottom; the screen sampling stops', async () => {
    await page.click('.sidebar__entry[data-route="digitalDisplay"]')
    await page.click('[data-device-key="K1"]')
    await page.click('[data-card="mode-5"]')
    await waitForColours((c) => c.every((x) => x === '000000'), 'black in silence')
    await until(async () => !(await captureRunning()), 'the screen sampling stopped')
    await until(() => pulse.recordingStreams() === 1, 'the audio capture recording')
    await pulse.playTone(1000, 30)
    const lit = await waitForColours((c) => c.some((x) => x !== '000000'), 'bars lit by the tone')
    // Row 0 is the upper row of the group: where it is lit, the LED below is lit in the same colour.
    for (let col = 0; col < 25; col++) {
      if (lit[col] !== '000000') assert.equal(lit[25 + col], lit[col], `column ${col}: ${lit}`)
    }
  })

  test('the page closing hands the music to the background; leaving the curtain stops the capture', async () => {
    await page.click('[data-action="back"]')
    await page.click('.sidebar__entry[data-route="hardwareMonitor"]')
    const before = (await waitForDeviceLog(logFile(), (l) => l, 'the log')).length
    await waitForDeviceLog(
      logFile(),
      (l) => {
        const c = lastSampling(l.slice(before))
        return c && c.some((x) => x !== '000000')
      },
      'bars from the background engine',
    )
    assert.equal(pulse.recordingStreams(), 1)
    // Back on the page, the base panel: the curtain is no longer wanted, and nobody holds the audio.
    await page.click('.sidebar__entry[data-route="digitalDisplay"]')
    await page.click('[data-device-key="K1"]')
    await page.click('[data-tab="base"]')
    await waitForDeviceLog(logFile(), (l) => l.at(-1)?.bytes.startsWith('0100aa'), 'the base effect')
    await until(() => pulse.recordingStreams() === 0, 'the audio capture stopped')
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})
