// The lighting controller end to end: the built front end in Chromium, the
// real back end through the harness, simulated controllers whose port report
// the harness answers, and the device log to see every command they got.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, readDeviceLog, SUITE_MS, waitForDeviceLog } from './harness.mjs'

const controller = (serial, counts) => ({
  kind: 'hid',
  vendorId: 0xf799,
  productId: 0x470a,
  serial,
  product: 'Lighting Controller',
  // Report id, a byte, then the LED counts of ports 1 to 10.
  inputReport: [1, 0, ...counts, ...Array(10 - counts.length).fill(0)],
})
// K1 has counted no LEDs yet; K2 has 100 on port 1 and 240 on port 3.
const K1 = controller('K1', [])
const K2 = controller('K2', [100, 0, 240])

let app
let harness
let page
let problems

const logFile = () => app.logFile
const sentTo = async (serial) => (await readDeviceLog(logFile())).filter((e) => e.serial === serial)
const waitFor = (serial, pick, what, timeout) =>
  waitForDeviceLog(logFile(), (l) => pick(l.filter((e) => e.serial === serial)), what, timeout)
const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('multiFancontroller') ?? 'null'))

// Base effect: mode 0, brightness 50, speed level 5, direction off, no colours.
const BASE_DEFAULT = '0100aa00320500'

describe('the lighting controller over the simulated bus', { timeout: SUITE_MS }, () => {
  before(async () => {
    app = await openDeviceApp({ devices: [K1], viewport: { width: 1440, height: 900 }, route: '/digitalDisplay' })
    ;({ harness, page, problems } = app)
  })
  after(async () => {
    await app?.close()
  })

  test('first visit with no LEDs counted: the toast, then the self-check, then the panel applied again', async () => {
    // The service gives the controller its configuration as soon as it is connected.
    await waitFor('K1', (l) => l.some((e) => e.bytes === BASE_DEFAULT), 'the base effect at start')
    await page.click('[data-device-key="K1"]')
    await page.getByText('请先进行自检，以识别各端口的灯珠').waitFor()
    const log = await waitFor(
      'K1',
      (l) => l.findIndex((e) => e.bytes === '010101') >= 0 && l.slice(l.findIndex((e) => e.bytes === '010101')).length > 1 && l,
      'the self-check and the panel after it',
    )
    const check = log.findIndex((e) => e.bytes === '010101')
    // Before it, the one configuration of the connection, however many evaluations ran.
    assert.deepEqual(log.slice(0, check).map((e) => e.bytes), [BASE_DEFAULT])
    // The report is read again 1500 ms after the self-check, and the panel applied.
    assert.equal(log[check + 1].bytes, BASE_DEFAULT)
    assert.ok(log[check + 1].t - log[check].t >= 1400, JSON.stringify(log.slice(check)))
    assert.equal((await stored()).ledSelfCheckCompleted, true)
    // A report of no LEDs never replaces the list: port 1 keeps its 6.
    assert.deepEqual((await stored()).availableIoPorts, [6, 0, 0, 0, 0, 0, 0, 0, 0, 0])
  })

  test('base light: effect 5 at brightness 80, speed 57, direction on', async () => {
    await page.click('[data-effect="5"]')
    const brightness = page.locator('[data-setting="base-brightness"] [role="slider"]')
    await brightness.focus()
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowRight')
    const speed = page.locator('[data-setting="base-speed"] [role="slider"]')
    await speed.focus()
    for (let i = 0; i < 7; i++) await page.keyboard.press('ArrowRight')
    await page.click('[data-setting="base-direction"]')
    const want = '0100aa05500501' + 'ff0000' + '00ff00' + '0000ff' + 'ffff00'
    const log = await waitFor('K1', (l) => l.at(-1)?.bytes === want && l, 'the example base effect')
    // Thirty presses: the brightness goes out as it moves, at most one packet
    // per ~30 ms however fast the keys come (arrival times jitter a little),
    // and it ends where the key did.
    const moves = log.filter((e) => e.bytes.startsWith('0100aa05'))
    const brightnessMoves = moves.filter(
      (e, i) => i > 0 && e.bytes.slice(10) === moves[i - 1].bytes.slice(10) && e.bytes.slice(8, 10) !== moves[i - 1].bytes.slice(8, 10),
    )
    const span = brightnessMoves.at(-1).t - brightnessMoves[0].t
    assert.ok(brightnessMoves.length - 1 <= (span + 40) / 30, `${brightnessMoves.length} packets in ${span} ms`)
    assert.equal(brightnessMoves.at(-1).bytes.slice(8, 10), '50')
  })

  test('custom light: port 1 takes the static effect, then blue from the palette', async () => {
    await page.click('[data-tab="color"]')
    await page.click('[data-setting="port-effect"]')
    await page.click('.cyber-select-menu .n-base-select-option:has-text("常亮")')
    // Port index 0, effect 3, brightness 50, speed 50, direction off, red.
    await waitFor('K1', (l) => l.at(-1)?.bytes === '01020003323200' + 'ff0000', 'the static effect on port 1')
    await page.click('[data-palette="#0000FF"]')
    await waitFor('K1', (l) => l.at(-1)?.bytes === '01020003323200' + '0000ff', 'blue on port 1')
    assert.deepEqual(await page.getByTestId('rgb-readout').locator('span').allTextContents(), ['R 0', 'G 0', 'B 255'])
    const port = (await stored()).ioPortConfigs['0']
    assert.deepEqual([port.mode, port.custList, port.modeCustLists['3']], [3, ['#0000FF'], ['#0000FF']])
  })

  test('curtain: the page streams every port in chunks every 200 ms, and the background engine takes over', async () => {
    await callCommand(harness.url, 'zl_sim_unplug', { serial: 'K1' })
    await callCommand(harness.url, 'zl_sim_plug', { device: K2 })
    await page.waitForSelector('[data-testid="device-list"] [data-device-key="K2"]')
    await page.click('[data-device-key="K2"]')
    await page.click('[data-tab="curtain"]')
    await page.waitForSelector('[data-testid="curtain-canvas"]')
    const heads = [
      '012101000339', '012101010339', '012101020324',
      '012103000739', '012103010739', '012103020739', '012103030739', '012103040739', '012103050739', '012103060712',
    ]
    const frame = (e) => e.bytes.startsWith('0121')
    const firstChunks = (l) => l.filter((e) => e.bytes.startsWith('012101000339'))
    let log = await waitFor('K2', (l) => firstChunks(l).length >= 8 && l, 'eight samplings from the page')
    const start = log.findIndex((e) => e.bytes.startsWith(heads[0]))
    assert.deepEqual(log.slice(start, start + 10).map((e) => e.bytes.slice(0, 12)), heads)
    assert.equal(log[start + 9].bytes.length, 2 * (6 + 18))
    // Samplings come every 200 ms from one engine; one that finds the last
    // send still on its way (a busy machine) is skipped, never squeezed in,
    // so there are never more than the ticks in the span allow. (The pace
    // itself is measured by the curtain bench, not asserted here.)
    const fewEnough = (l) => {
      const firsts = firstChunks(l)
      const span = firsts.at(-1).t - firsts[0].t
      return [firsts.length - 1 <= Math.ceil(span / 200) + 1, `${firsts.length} samplings in ${span} ms`]
    }
    assert.ok(...fewEnough(log))
    // Rainbow: the colours move between samplings.
    assert.notEqual(firstChunks(log)[0].bytes, firstChunks(log).at(-1).bytes)

    // The page closes; the controller keeps its curtain, from one engine only.
    const closedAt = (await sentTo('K2')).length
    await page.click('[data-action="back"]')
    await page.waitForSelector('[data-view="list"]')
    await page.click('.sidebar__entry[data-route="hardwareMonitor"]')
    log = await waitFor('K2', (l) => firstChunks(l.slice(closedAt)).length >= 16 && l, 'frames with the page closed')
    // One engine across the hand-over: about five samplings a second (two would double it).
    assert.ok(...fewEnough(log.slice(closedAt - 1)))
    assert.ok(log.slice(closedAt).every(frame), 'only LED colours while the curtain runs')
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})
