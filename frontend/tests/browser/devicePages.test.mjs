// The device pages and their managers end to end: the built front end in
// Chromium, the real back end through the harness, simulated HID displays
// and TFT screens, and the harness's device log to see what each was sent.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, readDeviceLog, SUITE_MS, waitForDeviceLog } from './harness.mjs'

const SCREEN = 'TFT0001'
const SCREEN_KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'

const DEVICES = [
  { kind: 'hid', vendorId: 0xf799, productId: 0x4707, serial: 'A1', product: 'Digital Display' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x4710, serial: 'B1', product: 'Digital Display' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x4710, serial: 'B2', product: 'Digital Display' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x4712, serial: 'C1', product: 'Digital Display' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x470a, serial: 'K1', product: 'Lighting Controller' },
  // Another maker's device sharing a catalogue product id is left alone.
  { kind: 'hid', vendorId: 0xf799, productId: 0x4799, serial: 'X1' },
  { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: SCREEN, product: 'TFT Screen' },
  { kind: 'winusb', vendorId: 0x1234, productId: 0x3064, serial: 'OTHER' },
]

// The desktop fixture's CPU: 61 °C, 13 %, 49 W, fan 1180 rpm (0x049C).
const SENSOR_PACKETS = {
  A1: '0101' + '3d' + '0d' + '31' + '049c',
  B1: '0101' + '3d' + '049c',
  B2: '0101' + '3d' + '049c',
  C1: '0101' + '3d' + '0d' + '0031' + '049c',
}

const brightnessHex = (level) =>
  'd0c0c0a1' + '05000000' + level.toString(16).padStart(2, '0') + '000000' + '00000000'

let app
let harness
let page
let problems

const deviceLog = () => readDeviceLog(app.logFile)
const waitForLog = (pick, what, timeout) => waitForDeviceLog(app.logFile, pick, what, timeout)

async function ipc(command, body) {
  const { status, value } = await callCommand(harness.url, command, body)
  assert.equal(status, 200, `${command}: ${value}`)
  return value
}

const view = () => page.locator('[data-view]').getAttribute('data-view')
const cardKeys = () =>
  page
    .locator('[data-testid="device-list"] [data-device-key]')
    .evaluateAll((els) => els.map((e) => e.dataset.deviceKey))
const storedRecord = () =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(`hmi-tft-device-theme-${key}`) ?? 'null'), SCREEN_KEY)

describe('device pages over the simulated bus', { timeout: SUITE_MS }, () => {
  before(async () => {
    // A pass between an unplug and the rescan after it writes to the
    // vanished display once. The screen page plays the built-in themes.
    app = await openDeviceApp({
      devices: DEVICES,
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      expected: /\/ipc\/write_to_hid_device_by_serial$/,
      route: '/digitalDisplay',
    })
    ;({ harness, page, problems } = app)
  })
  after(async () => {
    await app?.close()
  })

  test('the HID page lists the connected displays and the controller, numbered by name', async () => {
    await page.waitForSelector('[data-testid="device-list"] [data-device-key="K1"]')
    assert.deepEqual(await cardKeys(), ['A1', 'B1', 'B2', 'C1', 'K1'])
    const names = await page.locator('[data-testid="device-card-name"]').allTextContents()
    assert.deepEqual(names, [
      'Digital Display A',
      'Digital Display B 1',
      'Digital Display B 2',
      'Digital Display C',
      'Lighting Controller',
    ])
    assert.deepEqual(await page.locator('[data-testid="device-card-pid"]').allTextContents(), [
      'PID: 0x4707',
      'PID: 0x4710',
      'PID: 0x4710',
      'PID: 0x4712',
      'PID: 0x470A',
    ])
  })

  test('each display gets its packet once per poll with the fixture readings; the controller only its lighting', async () => {
    const sensor = (log, serial) =>
      log.filter((l) => l.kind === 'hid' && l.serial === serial && l.bytes.startsWith('0101'))
    const log = await waitForLog(
      (l) => Object.keys(SENSOR_PACKETS).every((serial) => sensor(l, serial).length >= 4) && l,
      'four passes',
    )
    for (const [serial, bytes] of Object.entries(SENSOR_PACKETS)) {
      const packets = sensor(log, serial)
      assert.ok(packets.length >= 3, serial)
      assert.deepEqual([...new Set(packets.map((p) => p.bytes))], [bytes], serial)
    }
    // Between two packets of one display, every other display got exactly one.
    const passes = log.filter((l) => l.kind === 'hid' && l.bytes.startsWith('0101')).map((l) => l.serial)
    // From the first pass that found them all connected.
    const firstPass = passes.findIndex((s, i) => s === 'A1' && passes.slice(i + 1, i + 4).join() === 'B1,B2,C1')
    const rounds = passes.slice(firstPass, firstPass + 12)
    assert.deepEqual(rounds, ['A1', 'B1', 'B2', 'C1', 'A1', 'B1', 'B2', 'C1', 'A1', 'B1', 'B2', 'C1'])
    // The controller takes its lighting configuration once, no readings; the other maker's device nothing.
    assert.deepEqual(log.filter((l) => l.serial === 'K1').map((l) => l.bytes), ['0100aa00320500'])
    assert.equal(log.filter((l) => l.serial === 'X1').length, 0)
    // The first 0x4710 took the start-up brightness three times, 500 ms apart, before its first readings.
    const b1 = log.filter((l) => l.serial === 'B1')
    assert.deepEqual(b1.slice(0, 4).map((l) => l.bytes), ['010404', '010404', '010404', SENSOR_PACKETS.B1])
    assert.ok(b1[1].t - b1[0].t >= 450 && b1[2].t - b1[1].t >= 450, JSON.stringify(b1.slice(0, 3)))
    assert.equal(log.filter((l) => l.serial === 'B2' && l.bytes.startsWith('0104')).length, 0)
  })

  test('the brightness panel of a 0x4710 display sends the level chosen', async () => {
    await page.click('[data-device-key="B1"]')
    assert.equal(await view(), 'device')
    assert.equal(await page.getByTestId('device-page-title').textContent(), 'Digital Display B 1')
    await page.click('[data-setting="digital-brightness"]')
    await page.click('.cyber-select-menu .n-base-select-option:has-text("关闭")')
    await waitForLog((l) => l.some((e) => e.serial === 'B1' && e.bytes === '010400'), 'brightness 0 for B1')
    await page.click('[data-setting="digital-brightness"]')
    await page.click('.cyber-select-menu .n-base-select-option:has-text("二档")')
    await waitForLog((l) => l.some((e) => e.serial === 'B1' && e.bytes === '010402'), 'brightness 2 for B1')
    // Opened again, each display's page shows the level it took last: B1 its
    // choice, B2 (which has taken none) level 4.
    const shown = () => page.locator('[data-setting="digital-brightness"] .n-base-selection-label').textContent()
    for (const [key, level] of [['B1', '二档'], ['B2', '四档'], ['B1', '二档']]) {
      await page.click('[data-action="back"]')
      await page.click(`[data-testid="device-list"] [data-device-key="${key}"]`)
      assert.equal((await shown()).trim(), level, key)
    }
  })

  test('unplugging the open display returns to the list; replugging brings it back and its packets', async () => {
    const unpluggedAt = (await deviceLog()).length
    await ipc('zl_sim_unplug', { serial: 'B1' })
    await page.waitForSelector('[data-view="list"]')
    await page.waitForFunction(() => !document.querySelector('[data-device-key="B1"]'))
    assert.deepEqual(await cardKeys(), ['A1', 'B2', 'C1', 'K1'])
    await ipc('zl_sim_plug', { serial: 'B1' })
    await page.waitForSelector('[data-testid="device-list"] [data-device-key="B1"]')
    const log = await waitForLog(
      (l) => l.slice(unpluggedAt).some((e) => e.serial === 'B1' && e.bytes === SENSOR_PACKETS.B1) && l,
      'readings for the replugged B1',
    )
    // No pass left a display out, not even one whose write to the unplugged
    // B1 failed.
    const passes = log
      .slice(unpluggedAt)
      .filter((e) => e.kind === 'hid' && e.bytes.startsWith('0101'))
      .map((e) => e.serial)
      .join(' ')
      .split('A1')
      .slice(1, -1)
    for (const pass of passes) assert.match(pass, /B2 C1/)
  })

  test('a screen connects with its stored brightness, and the slider sends what it settles on', async () => {
    await page.click('.sidebar__entry[data-route="diyScreen"]')
    await page.waitForSelector(`[data-testid="device-list"] [data-device-key="${SCREEN_KEY.replaceAll('\\', '\\\\')}"]`)
    assert.deepEqual(await cardKeys(), [SCREEN_KEY])
    // The back end's readiness probe (50), then the stored brightness (85 by default).
    // Its short commands; the theme's frames stream alongside them.
    const screen = (l) => l.filter((e) => e.kind === 'winusb' && e.serial === SCREEN && e.bytes)
    await waitForLog((l) => screen(l).some((e) => e.bytes === brightnessHex(85)), 'brightness 85 after connect')
    assert.deepEqual(screen(await deviceLog()).map((e) => [e.endpoint, e.bytes]).slice(0, 2), [
      [2, brightnessHex(50)],
      [2, brightnessHex(85)],
    ])
    assert.equal((await deviceLog()).filter((e) => e.serial === 'OTHER').length, 0)

    await page.click('[data-testid="device-list"] [data-device-key]')
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    // Keys: every step is a change; only where it rests goes out.
    const handle = page.locator('[data-setting="tft-brightness"] [role="slider"]')
    await handle.focus()
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft')
    await waitForLog((l) => screen(l).at(-1)?.bytes === brightnessHex(80), 'brightness 80 from the keys')
    // A drag to the far left sends 5 at once when it ends.
    const rail = await page.locator('[data-setting="tft-brightness"] .n-slider-rail').boundingBox()
    const box = await handle.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(rail.x - 20, box.y + box.height / 2, { steps: 5 })
    await page.mouse.up()
    await waitForLog((l) => screen(l).at(-1)?.bytes === brightnessHex(5), 'brightness 5 from the drag')
    assert.equal(await page.getByTestId('tft-brightness-value').textContent(), '5%')
    await page.click('[data-action="rotate-cw"]')
    assert.equal((await page.getByTestId('tft-rotation-value').textContent()).trim(), '90°')
    assert.deepEqual(
      { brightness: (await storedRecord()).brightness, rotate: (await storedRecord()).rotate },
      { brightness: 5, rotate: 90 },
    )
  })

  test('unplug returns the screen page to the list; replug reconnects it under the same key and settings', async () => {
    await ipc('zl_sim_unplug', { serial: SCREEN })
    await page.waitForSelector('[data-view="list"] [data-testid="empty-device-state"]')
    const before = (await deviceLog()).length
    await ipc('zl_sim_plug', { serial: SCREEN })
    await page.waitForSelector('[data-testid="device-list"] [data-device-key]')
    assert.deepEqual(await cardKeys(), [SCREEN_KEY])
    const after = (await deviceLog()).slice(before).filter((e) => e.serial === SCREEN)
    await waitForLog(
      (l) => l.slice(before).some((e) => e.serial === SCREEN && e.bytes === brightnessHex(5)),
      'the stored brightness after the replug',
    )
    assert.ok(after.every((e) => e.bytes !== brightnessHex(85)))
    await page.click('[data-testid="device-list"] [data-device-key]')
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    assert.equal(await page.getByTestId('tft-brightness-value').textContent(), '5%')
    assert.equal((await page.getByTestId('tft-rotation-value').textContent()).trim(), '90°')
  })

  test('a reload of the window keeps the device page that was open, with no empty state before the list; leaving the page forgets it', async () => {
    // Whether a page ever showed "no connected devices", from its first moment.
    await page.addInitScript(() => {
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="empty-device-state"]')) window.__zlEmptyShown = true
      }).observe(document, { childList: true, subtree: true })
    })
    const emptyShown = () => page.evaluate(() => window.__zlEmptyShown === true)
    const reload = async () => {
      await page.reload()
      await page.waitForFunction(() => document.body.dataset.ready === '1')
    }
    const openKey = () => page.locator('.device-page__device').getAttribute('data-device-key')
    // The screen's page, open since the test before.
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    await reload()
    await page.waitForSelector('[data-panel="tft-device"][data-connected="1"]')
    assert.equal(new URL(page.url()).hash, '#/diyScreen')
    assert.equal(await openKey(), SCREEN_KEY)
    assert.equal(await emptyShown(), false)

    await page.click('.sidebar__entry[data-route="digitalDisplay"]')
    await page.click('[data-testid="device-list"] [data-device-key="B2"]')
    await reload()
    await page.waitForSelector('.device-page__device[data-device-key="B2"]')
    assert.equal(await emptyShown(), false)
    assert.equal(await page.getByTestId('device-page-title').textContent(), 'Digital Display B 2')

    // Away and back: each device page starts on its list, after a reload too.
    await page.click('.sidebar__entry[data-route="diyScreen"]')
    await page.waitForSelector('[data-view="list"] [data-testid="device-list"]')
    await page.click('.sidebar__entry[data-route="digitalDisplay"]')
    await page.waitForSelector('[data-view="list"] [data-testid="device-list"] [data-device-key="B2"]')
    await reload()
    await page.waitForSelector('[data-testid="device-list"] [data-device-key="K1"]')
    assert.equal(await view(), 'list')
    assert.equal(await emptyShown(), false)
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})
