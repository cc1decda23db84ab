// The hardware monitor, the settings page and the device debug panel, built,
// in Chromium against the harness with the stand-in sensor library reading a
// fixture the test can change.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { copyFile, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { answerDialogs, callCommand, copyResources, launchChromium, startHarness, SUITE_MS, until, WAIT_MS } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const FIXTURES = resolve(here, '../../../tests/fixtures/hwinfo')
const WAIT = { timeout: WAIT_MS }

const DEVICES = [
  { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: 'TFT0001', product: 'TFT Screen' },
  { kind: 'winusb', vendorId: 0x1d6b, productId: 0x0104, serial: 'OTHER1' },
  { kind: 'hid', vendorId: 0xf799, productId: 0x4707, serial: 'D1', product: 'Display', usagePage: 0xff00, usage: 1 },
  { kind: 'hid', vendorId: 0x046d, productId: 0xc52b, serial: 'K1', product: 'Receiver', usagePage: 1, usage: 6 },
]

describe('hardware monitor, settings and debug panel', { timeout: SUITE_MS }, () => {
  let harness
  let browser
  let work
  let fixture

  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'zl-monitor-'))
    fixture = join(work, 'sensors.json')
    await copyFile(join(FIXTURES, 'desktop.json'), fixture)
    harness = await startHarness({
      // The stand-in system tools keep start at logon as an autostart entry
      // under this private config folder.
      env: { ZL_HWINFO_FIXTURE: fixture, XDG_CONFIG_HOME: join(work, 'config'), XDG_DATA_HOME: join(work, 'data') },
      extraArgs: (dir) => ['--devices', join(dir, 'devices.json')],
      async prepare(dir) {
        await copyResources(dir, ['HWINFO', 'system32'])
        await writeFile(join(dir, 'devices.json'), JSON.stringify(DEVICES))
      },
    })
    browser = await launchChromium()
    browser.context.setDefaultTimeout(WAIT.timeout)
  })

  after(async () => {
    await browser?.close()
    await harness?.stop()
    await rm(work, { recursive: true, force: true })
  })

  async function open(route) {
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1440, height: 900 })
    const warnings = []
    const errors = []
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text())
      // The harness has no tray host, a failing sensor poll is a refused fetch,
      // and the simulated screen's built-in clip is not in this install folder
      // (the background sender asks for it).
      const expected = /plugin%3A(tray|menu)%7C|\/asset\/|get_hardware_sensor_data|tft_resolve_theme_asset_path/
      if (m.type() === 'error' && !expected.test(m.location().url)) errors.push(`${m.text()} ${m.location().url}`)
    })
    page.on('pageerror', (e) => errors.push(e.message))
    await page.goto(`${harness.url}#${route}`)
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
    return { page, warnings, errors }
  }

  const text = (page, selector) => page.locator(selector).first().textContent()
  const waitText = (page, selector, expected) =>
    page.waitForFunction(
      ([s, e]) => document.querySelector(s)?.textContent?.trim() === e,
      [selector, expected],
      WAIT,
    )

  const autostartEntries = () => readdir(join(work, 'config', 'autostart')).catch(() => [])

  async function setFixture(edit) {
    const data = JSON.parse(await readFile(join(FIXTURES, 'desktop.json'), 'utf8'))
    edit(data)
    // a new file under the same name: the library sees a new mtime and size
    await writeFile(`${fixture}.new`, JSON.stringify(data))
    await copyFile(`${fixture}.new`, fixture)
  }

  test('the monitor shows the fixture, follows it, and survives failed polls', async () => {
    const { page, warnings, errors } = await open('/hardwareMonitor')
    await waitText(page, '[data-panel="cpu"] [data-testid="panel-name"]', 'AMD Ryzen 7 7800X3D')
    await waitText(page, '[data-testid="cpu-temperature"]', '61')
    assert.equal(await text(page, '[data-panel="gpu"] [data-testid="panel-name"]'), 'NVIDIA GeForce RTX 4070')
    assert.equal((await text(page, '[data-metric="cpu-frequency"] [data-testid="metric-value"]')).trim(), '4850 MHz')
    assert.equal((await text(page, '[data-metric="cpu-fan"] [data-testid="metric-value"]')).trim(), '1180 RPM')
    assert.equal((await text(page, '[data-metric="system-arch"] [data-testid="metric-value"]')).trim(), 'x64 (64-bit)')

    // The CPU package reading moves; the ring and the text follow within a poll or two.
    await setFixture((d) => {
      const cpu = d.sensors.find((s) => s.name.startsWith('CPU [#0]'))
      cpu.readings.find((r) => r.label === 'CPU Package').value = 120
    })
    await waitText(page, '[data-testid="cpu-temperature"]', '120')
    await page.waitForFunction(() => {
      const fill = document.querySelector('[data-testid="cpu-ring"] .gauge-ring__fill')
      return fill && Number(fill.getAttribute('data-fill')) === 1
    }, null, WAIT)

    // No sensors: the polls fail, a warning each, the page keeps its last state.
    await rm(fixture)
    const failed = () => warnings.filter((w) => w.startsWith('获取硬件传感器数据失败: '))
    await until(() => failed().length >= 2, 'two failed polls', WAIT_MS, () => `warnings: ${warnings.join(' | ')}`)
    assert.equal(await text(page, '[data-testid="cpu-temperature"]'), '120')
    await setFixture(() => {})
    await waitText(page, '[data-testid="cpu-temperature"]', '61')
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('hidden, the poll goes on for a connected display; shown again, the monitor has the new reading', async () => {
    const { page, errors } = await open('/hardwareMonitor')
    await waitText(page, '[data-testid="cpu-temperature"]', '61')
    const polls = []
    page.on('request', (r) => r.url().includes('get_hardware_sensor_data') && polls.push(r.url()))
    // As the window in the tray has it: the page is told it cannot be seen.
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
        document.dispatchEvent(new Event('visibilitychange'))
      }, hidden)
    await setHidden(true)
    // The display D1 takes the CPU readings every second, window hidden or not.
    await until(() => polls.length >= 3, 'three polls with the page hidden')
    await setFixture((d) => {
      const cpu = d.sensors.find((s) => s.name.startsWith('CPU [#0]'))
      cpu.readings.find((r) => r.label === 'CPU Package').value = 77
    })
    await setHidden(false)
    await waitText(page, '[data-testid="cpu-temperature"]', '77')
    await setFixture(() => {})
    await waitText(page, '[data-testid="cpu-temperature"]', '61')
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('a failed first poll shows the dash and zeros until the back end answers', async () => {
    await rm(fixture)
    const { page, warnings } = await open('/hardwareMonitor')
    await until(() => warnings.some((w) => w.startsWith('获取硬件传感器数据失败: ')), 'a failed poll')
    assert.equal(await text(page, '[data-panel="cpu"] [data-testid="panel-name"]'), '—')
    assert.equal(await text(page, '[data-testid="cpu-temperature"]'), '0')
    await setFixture(() => {})
    await waitText(page, '[data-panel="cpu"] [data-testid="panel-name"]', 'AMD Ryzen 7 7800X3D')
    await page.close()
  })

  test('every setting reaches its command and survives a reload', async () => {
    const { page, errors } = await open('/setting')
    const sent = []
    page.on('request', (r) => {
      const m = /\/ipc\/([^/?#]+)$/.exec(r.url())
      if (m) sent.push({ cmd: decodeURIComponent(m[1]), body: r.postData() })
    })
    const sentTo = (cmd) => sent.filter((s) => s.cmd === cmd).map((s) => JSON.parse(s.body || '{}'))
    const switchOn = (name) => page.locator(`[data-setting="${name}"]`).evaluate((el) => el.classList.contains('n-switch--active'))

    await page.locator('[data-setting="alwaysOnTop"]').click()
    await page.locator('[data-setting="autoStart"]').click()
    await page.waitForSelector('.n-message', WAIT)
    await page.locator('[data-setting="startMinimized"]').click()
    // The background follows the theme at once: never the old theme's picture under the new cards.
    const raster = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--hy-shell-raster'))
    const darkPicture = await until(raster, 'the dark background bitmap')
    await page.locator('[data-setting="darkTheme"]').click()
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light')
    assert.notEqual(await raster(), darkPicture)
    const rail = page.locator('[data-setting="cardOpacity"] .n-slider-rail')
    const box = await rail.boundingBox()
    await page.mouse.click(box.x + 1, box.y + box.height / 2)
    await waitText(page, '[data-testid="card-opacity-value"]', '10%')

    // A metric source: the GPU temperature from the hot spot instead of the first sensor.
    await page.locator('[data-group="gpu"] [data-metric="temperature"] .n-base-selection').click()
    await page.locator('.n-base-select-option', { hasText: 'Hot Spot' }).click()

    await page.locator('[data-setting="language"] .n-base-selection').click()
    await page.locator('.n-base-select-option', { hasText: '英语' }).click()
    await waitText(page, '.settings__title', 'System configuration')

    assert.deepEqual(sentTo('plugin:window|set_always_on_top').at(-1), { label: 'main', value: true })
    assert.equal(sentTo('enable_autostart').length, 1)
    assert.deepEqual(sentTo('write_start_minimized'), [{ enabled: true }])
    assert.deepEqual(sentTo('write_locale_config'), [{ language: 'en' }])
    assert.equal((await autostartEntries()).length, 1, 'the logon entry exists')
    // The page shows the new language before the back end has stored it.
    const readConfig = async () => JSON.parse(await readFile(join(harness.installDir, 'config.json'), 'utf8'))
    const config = await until(async () => {
      const c = await readConfig()
      return c.Language === 'en' && c
    }, 'the language in config.json', WAIT_MS, () => 'it still reads another')
    assert.equal(config.StartMinimized, true)

    await page.reload()
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
    await waitText(page, '.settings__title', 'System configuration')
    await page.waitForFunction(() => document.querySelector('[data-setting="autoStart"]')?.classList.contains('n-switch--active'), null, WAIT)
    for (const [name, on] of [['alwaysOnTop', true], ['startMinimized', true], ['darkTheme', false]]) {
      assert.equal(await switchOn(name), on, name)
    }
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light')
    assert.equal(await text(page, '[data-testid="card-opacity-value"]'), '10%')
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('SettingStore')))
    assert.equal(stored.hardwareMetricSelections.gpu.temperature, 'HWI_S6_T1_R1')
    assert.match(await text(page, '[data-group="gpu"] [data-metric="temperature"] .n-base-selection'), /^63°C · .*Hot Spot/)

    // "Automatic" clears the choice, and the polls leave it cleared: the
    // automatic choice (the first GPU temperature) is read meanwhile.
    await page.locator('[data-group="gpu"] [data-metric="temperature"] .n-base-selection').click()
    await page.locator('.n-base-select-option', { hasText: 'Automatic' }).click()
    const polls = () => sent.filter((r) => r.cmd === 'get_hardware_sensor_data').length
    const pollsThen = polls()
    await until(() => polls() >= pollsThen + 2, 'two polls')
    const cleared = await page.evaluate(() => JSON.parse(localStorage.getItem('SettingStore')))
    assert.equal(cleared.hardwareMetricSelections.gpu.temperature, '')
    await waitText(page, '[data-group="gpu"] [data-metric="temperature"] .n-base-selection', '52°C · Automatic')

    // Reset: defaults back, the logon entry removed, the language kept. The
    // switches flip at once; the commands follow one by one, then the toast.
    await page.locator('[data-action="reset"]').click()
    await page.locator('.n-message', { hasText: 'Restored default settings' }).waitFor(WAIT)
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT)
    await waitText(page, '[data-testid="card-opacity-value"]', '50%')
    await page.waitForFunction(() => !document.querySelector('[data-setting="autoStart"]')?.classList.contains('n-switch--active'), null, WAIT)
    for (const name of ['alwaysOnTop', 'startMinimized']) assert.equal(await switchOn(name), false, name)
    assert.deepEqual(sentTo('plugin:window|set_always_on_top').at(-1), { label: 'main', value: false })
    assert.equal(sentTo('disable_autostart').length, 1)
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('SettingStore')))
    // Back to automatic everywhere.
    assert.deepEqual(after.hardwareMetricSelections.gpu, { usage: '', power: '', temperature: '', fan: '' })
    assert.deepEqual(await autostartEntries(), [])
    assert.equal(await text(page, '.settings__title'), 'System configuration')
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('log export: cancelled, empty, ok and failed', async () => {
    const { page } = await open('/setting')
    let answer = null
    await answerDialogs(page, harness.url, () => answer)
    // Each export starts with no toast on screen and answers with what it
    // showed: the toast once it is up, or, where none is due, what shows
    // 800 ms after the save dialog answered.
    const toastAfterExport = async (toast = true) => {
      await page.waitForFunction(() => document.querySelectorAll('.n-message').length === 0, null, WAIT)
      const asked = page.waitForRequest('**/ipc/plugin%3Adialog%7Csave')
      await page.locator('[data-action="export-logs"]').click()
      await (await asked).response()
      if (toast) await page.waitForSelector('.n-message', WAIT)
      else await page.waitForTimeout(800)
      return (await page.locator('.n-message').allTextContents()).join(' | ')
    }
    assert.equal(await toastAfterExport(false), '')
    answer = join(work, 'logs.zip')
    assert.match(await toastAfterExport(), /日志导出成功|Logs exported successfully/)
    assert.ok(existsSync(answer))
    answer = join(work, 'no-such-folder', 'logs.zip')
    assert.match(await toastAfterExport(), /日志导出失败|Failed to export logs/)
    // The harness's own log is never empty, so the back end's refusal is played here.
    answer = join(work, 'empty.zip')
    await page.route('**/ipc/export_app_logs_zip', (route) =>
      route.fulfill({ status: 400, contentType: 'text/plain', body: 'NO_LOGS_TO_EXPORT' }),
    )
    assert.match(await toastAfterExport(), /暂无日志可导出|No logs to export/)
    assert.ok(!existsSync(answer))
    await page.close()
  })

  test('the debug panel opens on three quick clicks and lists every device', async () => {
    const { page } = await open('/hardwareMonitor')
    // Three clicks within the gap however busy the machine: dispatched in
    // one go, once a real click is known to land on the text.
    const version = page.locator('[data-testid="app-version"]')
    await version.click({ trial: true })
    await version.evaluate((el) => {
      for (let i = 0; i < 3; i++) el.click()
    })
    const panel = page.locator('.debug-panel')
    await panel.waitFor(WAIT)
    await page.waitForFunction(() => document.querySelector('[data-testid="winusb-count"]')?.textContent === '2', null, WAIT)
    const titles = await panel.locator('.debug-card__title').allTextContents()
    assert.ok(titles.includes('TFT Screen') && titles.includes('未知 WinUSB 设备') && titles.includes('Receiver'), titles.join(','))
    // catalogue devices carry the badge: the screen and the display, not the others
    assert.equal(await panel.locator('.debug-card--ours').count(), 2)
    await panel.locator('.debug-card', { hasText: '未知 WinUSB 设备' }).locator('.debug-card__head').click()
    const lines = await panel.locator('.debug-card__lines').textContent()
    assert.match(lines, /产品名-/)
    assert.match(lines, /VID0x1D6B/)
    await page.keyboard.press('Escape')
    await panel.waitFor({ state: 'detached', timeout: WAIT.timeout })
    await page.close()
  })

  test('in Arabic each number stands at the right of its Arabic unit; Latin values and percentages stay whole', async () => {
    const { value: stored } = await callCommand(harness.url, 'read_locale_config')
    await callCommand(harness.url, 'write_locale_config', { language: 'ar-Sa' })
    try {
      const { page, errors } = await open('/hardwareMonitor')
      await page.waitForFunction(() => document.documentElement.dir === 'rtl', null, WAIT)
      await waitText(page, '[data-panel="cpu"] [data-testid="panel-name"]', 'AMD Ryzen 7 7800X3D')
      await page.evaluate(() => document.fonts.ready)
      // Where each visible character of each reading lands on the screen, in logical order.
      const readings = await page.evaluate(() => {
        const els = document.querySelectorAll(
          '[data-metric] [data-testid="metric-value"], [data-testid="gpu-temperature"], [data-testid="gpu-usage"]',
        )
        return [...els].map((el) => {
          const chars = []
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            for (let i = 0; i < n.data.length; i++) {
              if (/\s/.test(n.data[i])) continue
              const r = document.createRange()
              r.setStart(n, i)
              r.setEnd(n, i + 1)
              const box = r.getBoundingClientRect()
              chars.push({ c: n.data[i], left: box.left, right: box.right })
            }
          }
          const metric = el.closest('[data-metric]')?.dataset.metric ?? el.dataset.testid
          return { metric, text: el.textContent.trim(), chars }
        })
      })
      const arabic = /\p{Script=Arabic}/u
      const withArabicUnit = readings.filter((r) => arabic.test(r.text))
      assert.deepEqual(withArabicUnit.map((r) => r.metric).sort(), ['cpu-fan', 'cpu-frequency', 'cpu-power', 'gpu-fan'])
      const wrong = []
      for (const { metric, text, chars } of readings) {
        if (arabic.test(text)) {
          // The number (left to right itself) wholly right of its unit.
          const digits = chars.filter((ch) => /\d/.test(ch.c))
          const unit = chars.filter((ch) => !/[\d-]/.test(ch.c))
          const digitsInOrder = digits.every((ch, i) => i === 0 || ch.left > digits[i - 1].left)
          const rightOfUnit = Math.min(...digits.map((ch) => ch.left)) >= Math.max(...unit.map((ch) => ch.right)) - 1
          if (!digitsInOrder || !rightOfUnit || digits.length === 0) wrong.push(`${metric} "${text}" ${JSON.stringify(chars)}`)
        } else if (!chars.every((ch, i) => i === 0 || ch.left > chars[i - 1].left)) {
          // A Latin value or a percentage reads left to right, every character in its place.
          wrong.push(`${metric} "${text}" ${JSON.stringify(chars)}`)
        }
      }
      assert.deepEqual(wrong, [])
      const percentages = readings.filter((r) => /usage/.test(r.metric))
      assert.deepEqual(percentages.map((r) => r.metric).sort(), ['cpu-usage', 'disk-usage', 'gpu-usage', 'memory-usage'])
      assert.deepEqual(percentages.filter((r) => !/^\d+%$/.test(r.text)), [])
      assert.equal(readings.find((r) => r.metric === 'cpu-usage').text, '13%')
      assert.deepEqual(errors, [])
      await page.close()
    } finally {
      await callCommand(harness.url, 'write_locale_config', { language: stored })
    }
  })
})

// The hardware summary is made once per process, so the laptop gets a harness of its own.
describe('the monitor on a laptop', { timeout: SUITE_MS }, () => {
  test('without fans or a named CPU and GPU, the dash stands where a name is missing', async () => {
    const harness = await startHarness({
      env: { ZL_HWINFO_FIXTURE: join(FIXTURES, 'laptop.json') },
      prepare: (dir) => copyResources(dir, ['HWINFO']),
    })
    const browser = await launchChromium()
    try {
      const page = await browser.context.newPage()
      await page.goto(`${harness.url}#/hardwareMonitor`)
      const board = '[data-panel="stystem"] [data-testid="panel-name"]'
      await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'LENOVO ThinkPad X1 Carbon Gen 10', board, WAIT)
      const text = (s) => page.locator(s).first().textContent()
      assert.equal(await text('[data-panel="cpu"] [data-testid="panel-name"]'), '—')
      assert.equal(await text('[data-panel="gpu"] [data-testid="panel-name"]'), '—')
      assert.equal(await text('[data-testid="cpu-temperature"]'), '58')
      assert.equal((await text('[data-metric="cpu-fan"] [data-testid="metric-value"]')).trim(), '0 RPM')
      assert.equal((await text('[data-testid="gpu-usage"]')).trim(), '5%')
    } finally {
      await browser.close()
      await harness.stop()
    }
  })
})
