// The curtain's effect names on their cards (the narrowest), in every language:
// a name that does not fit on one line breaks only where its text allows it
// (a space, a hyphen, a soft hyphen the table placed), never mid-word, and
// takes at most the card's two lines.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { callCommand, openDeviceApp, SUITE_MS } from './harness.mjs'

const K2 = {
  kind: 'hid',
  vendorId: 0xf799,
  productId: 0x470a,
  serial: 'K2',
  product: 'Lighting Controller',
  inputReport: [1, 0, 100, 0, 240, 0, 0, 0, 0, 0, 0, 0],
}
const LANGUAGES = ['de-De', 'fr-Fr', 'ru-Ru', 'tr-Tr', 'vi-Vn', 'pt-Pt', 'es-Es', 'en', 'ar-Sa', 'ko-Kr', 'ja-Jp', 'zh-Hant', 'zh-Hans']

/** In the page: each card name's lines, and the breaks between them that fall inside a word. */
function nameLines() {
  return [...document.querySelectorAll('.effect-card__label')].map((label) => {
    const node = label.firstChild
    const text = node.textContent
    const range = document.createRange()
    // Each drawn character's line (its box's top); spaces and soft hyphens draw nothing of their own.
    const glyphs = []
    for (let i = 0; i < text.length; i++) {
      if (/[\s\u00ad]/.test(text[i])) continue
      range.setStart(node, i)
      range.setEnd(node, i + 1)
      // The last box: a character after a soft hyphen's break also reports the drawn hyphen's.
      const r = [...range.getClientRects()].filter((b) => b.width > 0).at(-1)
      if (r) glyphs.push({ i, top: r.top, height: r.height })
    }
    const lines = [[]]
    const badBreaks = []
    glyphs.forEach((g, n) => {
      const prev = glyphs[n - 1]
      if (prev && g.top > prev.top + prev.height / 2) {
        const between = text.slice(prev.i, g.i)
        if (!/[\s\-\u00ad]/.test(between)) badBreaks.push(`${text.slice(0, g.i)}|${text.slice(g.i)}`)
        lines.push([])
      }
      lines.at(-1).push(text[g.i])
    })
    return { name: text.replaceAll('\u00ad', ''), lines: lines.length, badBreaks }
  })
}

describe('effect names on their cards', { timeout: SUITE_MS }, () => {
  let app
  let page
  before(async () => {
    app = await openDeviceApp({ devices: [K2], viewport: { width: 1440, height: 900 }, route: '/digitalDisplay' })
    page = app.page
  })
  after(async () => {
    await app?.close()
  })

  async function openTab(code) {
    await callCommand(app.harness.url, 'write_locale_config', { language: code })
    await page.reload()
    await page.waitForFunction(
      (lang) => document.body.dataset.ready === '1' && document.documentElement.lang === lang,
      code.startsWith('zh-') ? code : code.slice(0, 2),
    )
    await page.click('[data-device-key="K2"]')
    await page.click('[data-tab="curtain"]')
    await page.waitForSelector('[data-panel="curtainlight"] .effect-card')
  }

  test('break only between words, hyphens and soft hyphens, in two lines at most', async () => {
    // A saved preset adds a card of its own.
    await openTab('de-De')
    await page.click('[data-setting="save-preset"]')
    await page.waitForSelector('[data-card^="preset-"]')
    const faults = []
    for (const code of LANGUAGES) {
      await openTab(code)
      const names = await page.evaluate(nameLines)
      assert.equal(names.length, 8, `${code}: the seven effects and the preset`)
      for (const n of names) {
        if (n.badBreaks.length) faults.push(`${code}: "${n.name}" broken as ${n.badBreaks.join(', ')}`)
        if (n.lines > 2) faults.push(`${code}: "${n.name}" takes ${n.lines} lines`)
      }
    }
    assert.deepEqual(faults, [])
  })
})
