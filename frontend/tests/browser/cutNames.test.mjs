// Names cut in a page of the other direction: in Arabic a long Latin name
// (the mainboard's, a theme's) and in English a long Arabic one keep their
// start and lose their end; names that fit sit where the page puts them.
import assert from 'node:assert/strict'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, SUITE_MS } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const LONG_NAMES = resolve(here, '../../../tests/fixtures/hwinfo/longnames.json')
const SCREEN = { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: 'TFT0001', product: 'TFT Screen' }
const SCREEN_KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'
const LATIN_THEME = 'Aurora Borealis Over The Northern Fjords At Midnight'
const ARABIC_THEME = 'الشفق القطبي فوق المضايق الشمالية عند منتصف الليل'

/** In the page: where `selector`'s text lies against its box. */
function placement(selector) {
  const el = document.querySelector(selector)
  const node = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
  const range = document.createRange()
  const rect = (from, to) => {
    range.setStart(node, from)
    range.setEnd(node, to)
    const r = range.getBoundingClientRect()
    return { left: r.left, right: r.right }
  }
  const n = node.textContent.length
  const b = el.getBoundingClientRect()
  return {
    direction: getComputedStyle(el).direction,
    box: { left: b.left, right: b.right },
    first: rect(0, 1),
    whole: rect(0, n),
  }
}

describe('names cut in a page of the other direction', { timeout: SUITE_MS }, () => {
  let app
  let page
  before(async () => {
    app = await openDeviceApp({
      devices: [SCREEN],
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      env: { ZL_HWINFO_FIXTURE: LONG_NAMES },
      viewport: { width: 1440, height: 900 },
      route: '/hardwareMonitor',
      // Two themes with long names, one in each script.
      init: ([key, latin, arabic]) => {
        const theme = (id, fileName, name) => ({ id, fileName, name, custom: false, widgets: [] })
        localStorage.setItem(
          `hmi-tft-device-theme-${key}`,
          JSON.stringify({
            version: 1,
            themes: [theme('t-latin', '640x480px01.mp4', latin), theme('t-arabic', '640x480px02.mp4', arabic)],
            activeFileName: '640x480px01.mp4',
            activeThemeId: 't-latin',
            brightness: 85,
            rotate: 0,
          }),
        )
      },
      initArg: [SCREEN_KEY, LATIN_THEME, ARABIC_THEME],
    })
    page = app.page
  })
  after(async () => {
    await app?.close()
  })

  async function useLanguage(code) {
    await callCommand(app.harness.url, 'write_locale_config', { language: code })
    await page.reload()
    // A route asked for before the page has finished its start can be lost
    // to its router's first navigation: wait for the start, as a user would.
    await page.waitForFunction(
      (rtl) => document.body.dataset.ready === '1' && document.documentElement.dir === rtl,
      code === 'ar-Sa' ? 'rtl' : 'ltr',
    )
  }

  const board = '[data-panel="stystem"] [data-testid="panel-name"]'
  const memory = '[data-panel="memory"] [data-testid="panel-name"]'
  const boardLabel = '[data-panel="stystem"] .monitor-panel__label'
  const themeName = (id) => `[data-theme-id="${id}"] .theme-card__name`

  // [what, selector, cut] per language: a cut name shows its first
  // character inside its box; a whole one touches the page's start edge.
  const CASES = {
    'ar-Sa': [
      ['the mainboard, cut', board, true],
      ['a memory name that fits', memory, false],
      ['a Latin theme name, cut', themeName('t-latin'), true],
    ],
    en: [
      ['the mainboard, cut', board, true],
      ['a memory name that fits', memory, false],
      ['an Arabic theme name, cut', themeName('t-arabic'), true],
    ],
  }

  for (const [code, cases] of Object.entries(CASES)) {
    test(`in ${code}`, async () => {
      await useLanguage(code)
      const rtlPage = code === 'ar-Sa'
      await page.evaluate(() => (location.hash = '/hardwareMonitor'))
      await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'ASUS ROG STRIX B650E-F GAMING WIFI', board)
      // The interface's own label keeps the page's direction.
      assert.equal(await page.evaluate((s) => getComputedStyle(document.querySelector(s)).direction, boardLabel), rtlPage ? 'rtl' : 'ltr')
      const seen = {}
      for (const [what, selector] of cases.filter(([, s]) => !s.includes('theme-card'))) seen[what] = await page.evaluate(placement, selector)
      await page.evaluate(() => (location.hash = '/diyScreen'))
      // The page may come back on the screen it showed before the reload.
      await page.waitForSelector('[data-testid="device-list"] [data-device-key], [data-panel="tft-device"]')
      if (await page.locator('[data-testid="device-list"]').count()) await page.click('[data-testid="device-list"] [data-device-key]')
      await page.waitForSelector(themeName('t-arabic'))
      await page.evaluate(() => document.fonts.ready)
      for (const [what, selector] of cases.filter(([, s]) => s.includes('theme-card'))) seen[what] = await page.evaluate(placement, selector)

      for (const [what, , cut] of cases) {
        const p = seen[what]
        const detail = `${what}: ${JSON.stringify(p)}`
        if (cut) {
          assert.ok(p.whole.right - p.whole.left > p.box.right - p.box.left + 1, `not cut, ${detail}`)
          assert.ok(p.first.left >= p.box.left - 1 && p.first.right <= p.box.right + 1, `start lost, ${detail}`)
        } else if (rtlPage) {
          assert.ok(Math.abs(p.whole.right - p.box.right) <= 1, `not at the right, ${detail}`)
        } else {
          assert.ok(Math.abs(p.whole.left - p.box.left) <= 1, `not at the left, ${detail}`)
        }
      }
    })
  }

  test('nothing went wrong on the page', () => {
    assert.deepEqual(app.problems, [])
  })
})
