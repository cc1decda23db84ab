// Every text readable in every language: walks each page, dialog and panel
// in all 13 languages at the window's size, with simulated devices and
// sensors with long names, and lists every text that is cut (its box clips
// it, with or without an ellipsis) and carries no title with its full text,
// and every cut text that lost its start.
import assert from 'node:assert/strict'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, PAGE_DEVICES, SUITE_MS, until } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const LONG_NAMES = resolve(here, '../../../tests/fixtures/hwinfo/longnames.json')

const ALL_LOCALES = ['zh-Hans', 'zh-Hant', 'en', 'de-De', 'tr-Tr', 'fr-Fr', 'es-Es', 'pt-Pt', 'ko-Kr', 'ja-Jp', 'ru-Ru', 'ar-Sa', 'vi-Vn']
// ZL_TEXTS_LOCALES="en ar-Sa" walks some languages only (while working on them).
const LOCALES = process.env.ZL_TEXTS_LOCALES?.split(/[\s,]+/).filter(Boolean) ?? ALL_LOCALES

const DEVICES = [
  ...PAGE_DEVICES,
  // Another maker's device: the debug panel lists it, without a product name.
  { kind: 'hid', vendorId: 0x1234, productId: 0x5678, serial: 'X1' },
  // And one whose long product name the debug panel cuts.
  { kind: 'hid', vendorId: 0x1234, productId: 0x5679, serial: 'X2', product: 'Wireless Composite Receiver With Keyboard And Mouse Interfaces' },
]

/**
 * In the page: every text node whose nearest clipping box (overflow other
 * than visible; scroll areas excepted) cuts it, and that no title at or
 * above it spells out. Answers { where, text } per offender.
 */
function findCutTexts() {
  const RTL_LETTER = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}]/u
  const clean = (s) => (s ?? '').replace(/[\u200e\u200f\u2066-\u2069\u202a-\u202e]/g, '').replace(/\s+/g, ' ').trim()
  const clips = (el) => {
    const s = getComputedStyle(el)
    return s.overflowX !== 'visible' || s.overflowY !== 'visible'
  }
  const scrolls = (el) => {
    const s = getComputedStyle(el)
    return ['auto', 'scroll'].includes(s.overflowX) || ['auto', 'scroll'].includes(s.overflowY)
  }
  const shown = (el) => {
    const s = getComputedStyle(el)
    return s.visibility !== 'hidden' && el.getClientRects().length > 0
  }
  const describe = (el) => {
    const part = (e) => {
      const cls = [...e.classList].filter((c) => !/^(is-|n-.*--)/.test(c)).slice(0, 2)
      const data = [...e.attributes].filter((a) => a.name.startsWith('data-') && !a.name.startsWith('data-v-')).slice(0, 1)
      return e.tagName.toLowerCase() + cls.map((c) => `.${c}`).join('') + data.map((a) => `[${a.name}="${a.value}"]`).join('')
    }
    const chain = []
    for (let e = el; e && chain.length < 3 && e !== document.body; e = e.parentElement) chain.unshift(part(e))
    return chain.join(' > ')
  }
  const out = []
  const seen = new Set()
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = clean(node.textContent)
    const parent = node.parentElement
    if (text === '' || !parent || parent.closest('svg, script, style, [aria-hidden="true"]') || !shown(parent)) continue
    // The box of a drop-down whose list is open carries no title: its entry
    // reads whole in the list below it.
    if (parent.closest('.n-base-selection--active')) continue
    let box = parent
    while (box && box !== document.body && !clips(box)) box = box.parentElement
    if (!box || box === document.body || scrolls(box) || seen.has(box)) continue
    const range = document.createRange()
    range.selectNodeContents(node)
    const r = range.getBoundingClientRect()
    const b = box.getBoundingClientRect()
    const bs = getComputedStyle(box)
    // The clip edge is the padding box.
    const left = b.left + parseFloat(bs.borderLeftWidth)
    const right = b.right - parseFloat(bs.borderRightWidth)
    const top = b.top + parseFloat(bs.borderTopWidth)
    const bottom = b.bottom - parseFloat(bs.borderBottomWidth)
    const cutX = bs.overflowX !== 'visible' && (r.left < left - 1 || r.right > right + 1)
    const cutY = bs.overflowY !== 'visible' && (r.top < top - 1 || r.bottom > bottom + 1)
    if (!cutX && !cutY) continue
    // A box too small to show anything (a collapsed transition) is not a cut text.
    if (b.width < 2 || b.height < 2) continue
    // A cut text keeps its start: its first character, on the side its own
    // first letter writes from, lies inside the box. (A name laid out in the
    // other direction than its own overflows at its start and loses it.)
    if (cutX) {
      const raw = node.textContent
      const at = raw.search(/\S/)
      const letter = /\p{L}/u.exec(raw)?.[0] ?? ''
      const first = document.createRange()
      first.setStart(node, at)
      first.setEnd(node, at + (raw.codePointAt(at) > 0xffff ? 2 : 1))
      const f = first.getBoundingClientRect()
      const lost = RTL_LETTER.test(letter) ? f.right > right + 1 : f.left < left - 1
      if (lost && !seen.has(box)) {
        seen.add(box)
        out.push({ where: describe(box), text: clean(box.innerText || text).slice(0, 90), startLost: true })
        continue
      }
    }
    const titled = parent.closest('[title]')
    if (titled && clean(titled.getAttribute('title')).includes(text)) continue
    seen.add(box)
    out.push({ where: describe(box), text: clean(box.innerText || text).slice(0, 90) })
  }
  return out
}

let app
let page
let problems
const offenders = []
const startsCut = []
const seenOffenders = new Set()
let lang = ''

const ipc = (command, body) => callCommand(app.harness.url, command, body)
const twoFrames = () => page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))))

/**
 * The cut texts, once a look finds none or two looks two frames apart agree:
 * a box's title follows its layout a frame later, later on a slow machine.
 */
async function settledCuts() {
  let seen = null
  const found = await until(async () => {
    await twoFrames()
    const now = JSON.stringify(await page.evaluate(findCutTexts))
    const settled = now === '[]' || now === seen
    seen = now
    return settled && now
  }, 'the cut texts to stop changing')
  return JSON.parse(found)
}

/** Checks what the window shows now, as `where`. */
const timings = []
let lastMark = Date.now()
async function check(where) {
  const t0 = Date.now()
  await page.evaluate(() => document.fonts.ready)
  for (const o of await settledCuts()) {
    // Once per language and text: the same box seen again on another step adds nothing.
    const key = `${lang} / ${o.where} / ${o.text}`
    if (seenOffenders.has(key)) continue
    seenOffenders.add(key)
    ;(o.startLost ? startsCut : offenders).push(`${lang} / ${where} / ${o.where} / ${o.text}`)
  }
  if (process.env.ZL_TEXTS_TIMING) timings.push(`${where}: ${t0 - lastMark} ms to reach, ${Date.now() - t0} ms to check`)
  lastMark = Date.now()
}

async function go(route, ready) {
  await page.evaluate((r) => (location.hash = r), route)
  await page.waitForSelector(ready)
}

const menuShown = () =>
  page.waitForFunction(() =>
    [...document.querySelectorAll('.cyber-select-menu .n-base-select-option')].some((m) => m.getClientRects().length),
  )
async function openMenu(trigger) {
  await page.locator(trigger).first().click()
  await menuShown()
}
async function closeMenu() {
  await page.keyboard.press('Escape')
  // The menu stays in the document, hidden, once its leaving transition ends.
  await page.waitForFunction(() => ![...document.querySelectorAll('.cyber-select-menu')].some((m) => m.getClientRects().length))
}

async function chooseLanguage(code) {
  await go('/setting', '[data-page="settingPage"]')
  await page.locator('[data-setting="language"] .n-base-selection').click()
  await menuShown()
  await page.locator(`.cyber-select-menu:visible .n-base-select-option >> nth=${ALL_LOCALES.indexOf(code)}`).click()
  await page.waitForFunction(
    (c) => document.documentElement.dir === (c === 'ar-Sa' ? 'rtl' : 'ltr') && document.documentElement.lang !== '',
    code,
  )
  await until(async () => (await ipc('read_locale_config', {})).value === code, `language ${code} stored`)
  lang = code
}

async function walkMonitor() {
  await go('/hardwareMonitor', '[data-page="hardwareMonitor"] [data-metric="cpu-frequency"]')
  await check('monitor')
}

async function walkSettings() {
  await go('/setting', '[data-page="settingPage"]')
  await page.waitForSelector('[data-note="alwaysOnTop"]')
  await check('settings')
  await openMenu('[data-setting="language"] .n-base-selection')
  await check('settings: language list')
  await closeMenu()
  // A sensor chosen: its long name in the box (the choice is kept from then on).
  await openMenu('[data-group="cpu"] [data-metric="temperature"] .n-base-selection')
  await page.locator('.cyber-select-menu:visible .n-base-select-option >> nth=1').click()
  await check('settings: a sensor chosen')
  const rows = page.locator('[data-group] [data-metric] .n-base-selection')
  for (let i = 0; i < (await rows.count()); i++) {
    await rows.nth(i).scrollIntoViewIfNeeded()
    await rows.nth(i).click()
    await menuShown()
    await check(`settings: metric list ${i + 1}`)
    await closeMenu()
  }
  // Every help answer open.
  for (const header of await page.locator('.n-collapse-item__header-main').all()) await header.click()
  await check('settings: help open')
}

async function walkHid() {
  await go('/digitalDisplay', '[data-testid="device-list"] [data-device-key="K1"]')
  await check('HID devices')
  await page.click('[data-device-key="A1"]')
  await page.waitForSelector('[data-testid="device-placeholder"]')
  await check('HID: 0x4707 display')
  await page.click('[data-action="back"]')
  await page.click('[data-device-key="B1"]')
  await page.waitForSelector('[data-panel="digital-brightness"]')
  await check('HID: 0x4710 display')
  await openMenu('[data-setting="digital-brightness"]')
  await check('HID: 0x4710 brightness list')
  await closeMenu()
  await page.click('[data-action="back"]')
  await page.click('[data-device-key="K1"]')
  await page.waitForSelector('[data-panel="controller"]')
  for (const tab of ['base', 'color', 'curtain']) {
    await page.click(`[data-tab="${tab}"]`)
    await page.waitForSelector(`[data-panel="${tab === 'base' ? 'baselight' : tab === 'color' ? 'custlight' : 'curtainlight'}"]`)
    await check(`controller: ${tab}`)
  }
  // The curtain's other fields: screen mode, height and width.
  for (const card of ['mode-6', 'mode-2', 'mode-1']) {
    await page.click(`[data-card="${card}"]`)
    await check(`controller: curtain ${card}`)
  }
  await page.click('[data-card="mode-0"]')
  await page.click('[data-tab="color"]')
  await openMenu('[data-panel="custlight"] .cyber-select')
  await check('controller: effect list')
  await closeMenu()
  await page.click('[data-tab="base"]')
  await page.click('[data-tab="settings"]')
  await page.waitForSelector('.ctrl-settings')
  await check('controller: settings dialog')
  await openMenu('[data-setting="fan-gear"]')
  await check('controller: fan gears')
  await closeMenu()
  await page.locator('.cyber-modal__footer .n-button').first().click()
  await page.waitForSelector('.ctrl-settings', { state: 'detached' })
}

async function walkScreens() {
  await go('/diyScreen', '[data-testid="device-list"] [data-device-key]')
  await check('DIY screens')
  await page.click('[data-testid="device-list"] [data-device-key]')
  await page.waitForSelector('[data-panel="tft-device"] [data-testid="theme-list"] [aria-busy="false"]')
  await check('screen panel')
  await page.locator('[data-action="theme-edit"]').first().click()
  await page.waitForSelector('[data-testid="theme-editor-preview"]')
  await check('theme editor')
  await page.locator('[data-widget-slots] [data-slot]').first().click()
  await page.waitForSelector('[data-widget-editor]')
  await check('widget editor')
  await openMenu('[data-widget-editor] .cyber-select')
  await check('widget editor: data sources')
  await closeMenu()
  await page.locator('.cyber-modal__footer .n-button').first().click()
  await page.waitForSelector('[data-widget-editor]', { state: 'detached' })
  await page.click('[data-action="theme-editor-cancel"]')
  await page.waitForSelector('[data-testid="theme-editor-preview"]', { state: 'detached' })
  await page.click('[data-action="back"]')
}

async function walkDebugPanel() {
  // Three quick clicks, in the page itself: a loaded machine may space
  // clicks sent one by one further apart than the panel allows.
  await page.getByTestId('app-version').evaluate((el) => {
    for (let i = 0; i < 3; i++) el.click()
  })
  await page.waitForSelector('[data-testid="debug-card"]')
  await check('device debug panel')
  await page.locator('[data-testid="debug-card"]').first().click()
  await check('device debug panel: details')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-testid="device-debug-panel"]', { state: 'detached' })
}

async function walkNotFound() {
  await go('/nowhere', '[data-page="notFound"]')
  await check('not found')
}

describe('every text readable in every language', { timeout: 3 * SUITE_MS }, () => {
  before(async () => {
    app = await openDeviceApp({
      devices: DEVICES,
      resources: ['HWINFO', 'cache', 'ffmpeg'],
      env: { ZL_HWINFO_FIXTURE: LONG_NAMES },
      viewport: { width: 1440, height: 900 },
      route: '/hardwareMonitor',
      // The settings page's longest window text: the note of a desktop that
      // keeps always-on-top to itself (GNOME's; the others' below).
      args: ['--on-top-by-desktop'],
      // Writes to the devices unplugged at the end fail, as they should.
      expected: /\/ipc\/write_to_hid_device_by_serial/,
      // Light and dark change no sizes; the walk runs in the light theme.
      // No transitions: the walk waits for nothing but the layout.
      init: () => {
        localStorage.setItem('SettingStore', JSON.stringify({ themeMode: 'light' }))
        document.addEventListener('DOMContentLoaded', () => {
          const style = document.createElement('style')
          style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important }'
          document.head.append(style)
        })
      },
    })
    ;({ page, problems } = app)
  })
  after(async () => {
    await app?.close()
  })

  test('no text is cut without its full text as a title, on any page, in any language', async () => {
    for (const code of LOCALES) {
      await chooseLanguage(code)
      await walkMonitor()
      await walkSettings()
      await walkHid()
      await walkScreens()
      await walkDebugPanel()
      await walkNotFound()
    }
    // The empty states, with every device gone.
    for (const serial of ['A1', 'B1', 'K1', 'TFT0001', 'X1', 'X2']) await ipc('zl_sim_unplug', { serial })
    for (const code of LOCALES) {
      await chooseLanguage(code)
      await go('/digitalDisplay', '[data-testid="empty-device-state"]')
      await check('HID devices, none')
      await go('/diyScreen', '[data-testid="empty-device-state"]')
      await check('DIY screens, none')
    }
    if (process.env.ZL_TEXTS_TIMING) console.log(timings.join('\n'))
    assert.deepEqual(offenders, [], `${offenders.length} cut texts without a title:\n${offenders.join('\n')}`)
    assert.deepEqual(startsCut, [], `${startsCut.length} cut texts that lost their start:\n${startsCut.join('\n')}`)
  })

  test('nothing went wrong on the page', () => {
    assert.deepEqual(problems, [])
  })
})

// The note of the other desktops, KDE Plasma's (Alt+F3) and another's (the
// window menu without a key), on the settings page in the languages where
// it is longest, right to left, and Japanese; or in those ZL_TEXTS_LOCALES names.
const NOTE_LOCALES = process.env.ZL_TEXTS_LOCALES ? LOCALES : ['de-De', 'fr-Fr', 'ru-Ru', 'ar-Sa', 'ja-Jp']
for (const desktop of ['kde', 'other']) {
  describe(`the always-on-top note of ${desktop === 'kde' ? 'KDE Plasma' : 'another desktop'}`, { timeout: SUITE_MS }, () => {
    let cutBefore, lostBefore
    before(async () => {
      cutBefore = offenders.length
      lostBefore = startsCut.length
      app = await openDeviceApp({
        devices: [],
        viewport: { width: 1440, height: 900 },
        route: '/setting',
        args: [`--on-top-by-desktop=${desktop}`],
      })
      ;({ page, problems } = app)
    })
    after(async () => {
      await app?.close()
    })

    test('reads whole in every language, with the key of this desktop or none', async () => {
      for (const code of NOTE_LOCALES) {
        await chooseLanguage(code)
        const note = await page.waitForSelector('[data-note="alwaysOnTop"]')
        const text = await note.textContent()
        if (desktop === 'kde') assert.match(text, /Alt\+F3/, `${code}: ${text}`)
        else assert.doesNotMatch(text, /Alt\+/, `${code}: ${text}`)
        await check(`settings: the note of ${desktop}`)
      }
      assert.deepEqual(offenders.slice(cutBefore), [], 'cut texts without a title')
      assert.deepEqual(startsCut.slice(lostBefore), [], 'cut texts that lost their start')
    })

    test('nothing went wrong on the page', () => {
      assert.deepEqual(problems, [])
    })
  })
}
