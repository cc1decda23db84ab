// How the controls read to a user: titles only on cut texts and never over an
// open list, a slider's value bubble that leaves other controls their clicks,
// and right to left (Arabic) with colours, paths, numbers with Latin units and
// percentages (each in one form) still read left to right and every switch's
// knob by what is chosen.
import assert from 'node:assert/strict'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, PAGE_DEVICES, settledBox, SUITE_MS, until } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const LONG_NAMES = resolve(here, '../../../tests/fixtures/hwinfo/longnames.json')

// The display with brightness levels is the only display here.
const DEVICES = PAGE_DEVICES.filter((d) => d.serial !== 'A1')

let app
let page
let problems

const openList = () => page.locator('.cyber-select-menu .n-base-select-option').filter({ visible: true })
const listShown = () => page.waitForFunction(() =>
  [...document.querySelectorAll('.cyber-select-menu')].some((m) => m.getClientRects().length > 0),
)
const listGone = () => page.waitForFunction(() =>
  ![...document.querySelectorAll('.cyber-select-menu')].some((m) => m.getClientRects().length > 0),
)
/** Every title in a drop-down (its box and whatever it holds) and in its open list. */
const titlesOf = (select) =>
  page.locator(select).evaluate((el) => {
    const lists = [...document.querySelectorAll('.cyber-select-menu')].filter((m) => m.getClientRects().length > 0)
    return [el, ...el.querySelectorAll('[title]'), ...lists.flatMap((m) => [...m.querySelectorAll('[title]')])]
      .map((e) => e.getAttribute('title'))
      .filter((t) => t !== null)
  })

async function go(route, ready) {
  await page.evaluate((r) => (location.hash = r), route)
  await page.waitForSelector(ready)
}

async function openDevice(key, ready) {
  await go('/digitalDisplay', '[data-view]')
  const back = page.locator('[data-action="back"]').filter({ visible: true })
  if ((await back.count()) > 0) await back.click()
  await page.waitForSelector(`[data-testid="device-list"] [data-device-key="${key}"]`)
  await page.click(`[data-device-key="${key}"]`)
  await page.waitForSelector(ready)
}

describe('how the controls read', { timeout: SUITE_MS }, () => {
  before(async () => {
    app = await openDeviceApp({
      devices: DEVICES,
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      env: { ZL_HWINFO_FIXTURE: LONG_NAMES },
      viewport: { width: 1440, height: 900 },
      route: '/digitalDisplay',
      expected: /\/ipc\/write_to_hid_device_by_serial/,
    })
    ;({ page, problems } = app)
    await callCommand(app.harness.url, 'write_locale_config', { language: 'en' })
    await page.reload()
    await page.waitForFunction(() => document.body.dataset.ready === '1' && document.documentElement.lang === 'en')
  })
  after(async () => {
    await app?.close()
  })

  test('a drop-down carries a title only while its box cuts the chosen entry, and none over its open list', async () => {
    // "Level 4" fits: no title, neither closed nor open.
    await openDevice('B1', '[data-setting="digital-brightness"]')
    const brightness = '[data-setting="digital-brightness"]'
    await page.waitForFunction((s) => document.querySelector(s)?.textContent?.includes('4'), brightness)
    assert.deepEqual(await titlesOf(brightness), [])
    await page.click(`${brightness} .n-base-selection`)
    await listShown()
    assert.deepEqual(await titlesOf(brightness), [])
    await page.keyboard.press('Escape')
    await listGone()

    // A sensor with a long name chosen for a metric: the box cuts it and says it whole, but not while open.
    await go('/setting', '[data-page="settingPage"] [data-group] [data-metric]')
    const row = page.locator('[data-group] [data-metric] .cyber-select').first()
    await row.scrollIntoViewIfNeeded()
    await row.locator('.n-base-selection').click()
    await listShown()
    const entries = await openList().allInnerTexts()
    const longest = entries.reduce((a, b, i) => (b.length > entries[a].length ? i : a), 0)
    await openList().nth(longest).click()
    await listGone()
    const name = entries[longest].split(' · ').at(-1).replace(/\s+/g, ' ').trim()
    const title = await until(
      () => row.evaluate((el) => el.getAttribute('title')),
      'the cut entry titled',
    )
    assert.ok(title.endsWith(name), `${title} / ${name}`)
    await row.locator('.n-base-selection').click()
    await listShown()
    assert.equal(await row.getAttribute('title'), null)
    assert.deepEqual(await row.evaluate((el) => [...el.querySelectorAll('[title]')].length), 0)
    await page.keyboard.press('Escape')
    await listGone()
    await until(() => row.evaluate((el) => el.getAttribute('title')), 'the title back once the list is closed')
  })

  test('a slider\'s bubble shows while it is dragged or hovered, and the effect list opens where it was', async () => {
    await openDevice('K1', '[data-panel="controller"]')
    await page.click('[data-tab="color"]')
    await page.click('[data-port="3"]')
    const handle = page.locator('[data-setting="port-brightness"] [role="slider"]')
    const bubble = page.locator('.n-slider-handle-indicator').filter({ visible: true })
    const h = await settledBox(handle)
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2)
    await page.mouse.down()
    await page.mouse.move(h.x + h.width / 2 + 40, h.y + h.height / 2, { steps: 4 })
    await page.mouse.up()
    // Still over the handle: the bubble shows, over the effect select's lower edge.
    await bubble.waitFor()
    const b = await bubble.boundingBox()
    const select = await settledBox(page.locator('[data-setting="port-effect"]'))
    assert.ok(b.y < select.y + select.height, `bubble ${JSON.stringify(b)} below the select ${JSON.stringify(select)}`)
    // Clicked where the bubble was: the list opens at once, and the bubble is gone.
    const x = b.x + b.width / 2
    const y = Math.max(b.y + b.height / 2, select.y + 2)
    await page.mouse.click(x, Math.min(y, select.y + select.height - 2))
    await listShown()
    assert.equal(await bubble.count(), 0)
    await page.keyboard.press('Escape')
    await listGone()
  })

  test('right to left: colours, paths, Latin values and numbers with Latin units read left to right; every switch\'s knob by what is chosen', async () => {
    await callCommand(app.harness.url, 'write_locale_config', { language: 'ar-Sa' })
    await page.reload()
    await page.waitForFunction(() => document.body.dataset.ready === '1' && document.documentElement.dir === 'rtl')

    // In the page: whether the element's text runs left to right (its first
    // character left of its last), or for a field whether it is written so.
    const leftToRight = (el) => {
      if (el instanceof HTMLInputElement) return getComputedStyle(el).direction === 'ltr' && el.value !== ''
      const nodes = []
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent.trim()) nodes.push(n)
      if (nodes.length === 0) return false
      const at = (node, i) => {
        const r = document.createRange()
        r.setStart(node, i)
        r.setEnd(node, i + 1)
        return r.getBoundingClientRect()
      }
      const first = nodes[0]
      const last = nodes.at(-1)
      const a = at(first, first.textContent.search(/\S/))
      const z = at(last, last.textContent.trimEnd().length - 1)
      return a.left < z.left
    }
    const reads = []
    async function read(what, selector) {
      const el = page.locator(selector).filter({ visible: true }).first()
      await el.waitFor()
      const text = await el.evaluate((e) => (e instanceof HTMLInputElement ? e.value : e.textContent))
      reads.push([what, text, await el.evaluate(leftToRight)])
    }
    // Where the knob is: 'start' (right) or 'end' (left) of its rail.
    const knobAt = (selector) =>
      page.locator(selector).first().evaluate((el) => {
        const rail = el.querySelector('.n-switch__rail').getBoundingClientRect()
        const knob = el.querySelector('.n-switch__button').getBoundingClientRect()
        return knob.left + knob.width / 2 > rail.left + rail.width / 2 ? 'start' : 'end'
      })
    const switches = []

    await go('/hardwareMonitor', '[data-page="hardwareMonitor"] [data-testid="gpu-temperature"]')
    await read('temperature', '[data-testid="gpu-temperature"]')
    // (A number with an Arabic unit reads right to left: the monitor's suite checks it.)
    await read('a value in Latin letters', '[data-metric="system-arch"] [data-testid="metric-value"]')
    await read('a percentage: processor load', '[data-metric="cpu-usage"] [data-testid="metric-value"]')
    await read('a percentage: graphics gauge', '[data-testid="gpu-usage"]')
    await read('a percentage: memory', '[data-metric="memory-usage"] [data-testid="metric-value"]')
    await read('a percentage: disk', '[data-metric="disk-usage"] [data-testid="metric-value"]')

    await go('/setting', '[data-page="settingPage"]')
    await read('a percentage: card opacity', '[data-testid="card-opacity-value"]')
    // Dark theme on, always on top off: off at the start, on at the end.
    switches.push(['dark theme (on)', await knobAt('[data-setting="darkTheme"]'), 'end'])
    switches.push(['always on top (off)', await knobAt('[data-setting="alwaysOnTop"]'), 'start'])

    await openDevice('K1', '[data-panel="controller"]')
    await page.click('[data-tab="color"]')
    await page.waitForSelector('[data-setting="merge"]')
    // Single port / all ports: the knob by the chosen label, in either state.
    const byChosen = () =>
      page.locator('.cust__merge').evaluate((row) => {
        const knob = row.querySelector('.n-switch__button').getBoundingClientRect()
        const chosen = row.querySelector('.is-on').getBoundingClientRect()
        const other = row.querySelector(':scope > span:not(.is-on)').getBoundingClientRect()
        const mid = (r) => r.left + r.width / 2
        return Math.abs(mid(knob) - mid(chosen)) < Math.abs(mid(knob) - mid(other))
      })
    switches.push(['single port', await byChosen(), true])
    await page.click('[data-setting="merge"]')
    await page.waitForSelector('.cust__merge .n-switch--active')
    await page.waitForFunction(() => !document.querySelector('.cust__merge .n-switch__button')?.getAnimations().length)
    switches.push(['all ports', await byChosen(), true])
    await page.click('[data-setting="merge"]')
    await page.waitForSelector('.cust__merge .n-switch:not(.n-switch--active)')

    // A colour in the curtain's picker.
    await page.click('[data-tab="curtain"]')
    await page.click('[data-card="mode-3"]')
    await page.click('[data-colour-slot="0"]')
    await read('a colour in a picker\'s field', '.n-color-picker-input input')
    await page.keyboard.press('Escape')

    // A widget's colour in its picker's box.
    await page.evaluate(() => (location.hash = '/diyScreen'))
    await page.click('[data-testid="device-list"] [data-device-key]')
    await page.locator('[data-action="theme-edit"]').first().click()
    await page.waitForSelector('[data-testid="theme-editor-preview"]')
    await page.locator('[data-widget-slots] [data-slot]').first().click()
    await page.waitForSelector('[data-widget-editor]')
    // Another style, then the first gauge: it brings its own colours.
    await page.click('[data-widget-editor] [data-style="text"]')
    await page.click('[data-widget-editor] [data-style="gauge-01"]')
    // "#FF2B2B": a colour that begins with a letter is the one a right-to-left line turns round.
    await read('a widget colour', '[data-widget-editor] .n-color-picker__value:text-matches("#FF2B2B", "i")')
    await page.locator('.cyber-modal__footer .n-button').first().click()
    await page.waitForSelector('[data-widget-editor]', { state: 'detached' })
    await page.click('[data-action="theme-editor-cancel"]')
    await page.waitForSelector('[data-testid="theme-editor-preview"]', { state: 'detached' })
    await read('a percentage: a screen\'s brightness', '[data-testid="tft-brightness-value"]')

    // A device path in the debug panel.
    await page.getByTestId('app-version').evaluate((el) => {
      for (let i = 0; i < 3; i++) el.click()
    })
    await page.locator('[data-testid="debug-card"]').first().click()
    await read('a device path', '.debug-card__lines dd.mono bdi')
    await page.keyboard.press('Escape')

    // Every percentage in one form: the number and the sign together.
    const percentages = reads.filter(([what]) => what.startsWith('a percentage'))
    assert.deepEqual(percentages.filter(([, text]) => !/^\d+%$/.test(text)), [])
    const all = [...reads.map(([what, text, ltr]) => [what, text, ltr, true]), ...switches.map(([what, at, want]) => [what, '', at, want])]
    assert.deepEqual(
      all.filter(([, , got, want]) => got !== want),
      [],
      all.map((r) => r.join(' | ')).join('\n'),
    )
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})
