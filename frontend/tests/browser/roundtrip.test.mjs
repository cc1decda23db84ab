// The built front end in real Chromium against the real harness.
import assert from 'node:assert/strict'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { launchChromium, startHarness } from './harness.mjs'

const WAIT = { timeout: 30_000 }
const FRAME = 614_400

// Records everything that would show the page did not run cleanly under its CSP.
function watch(page) {
  const problems = []
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`))
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
  return problems
}

async function violations(page) {
  return page.evaluate(() => window.__zlCsp)
}

// Resolves once the page's event socket has been accepted, so no event sent later is missed.
async function socketAccepted(context, page) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  let timer
  // Wrapped so the caller can await the set-up without awaiting the handshake.
  const status = Promise.race([
    new Promise((res) =>
      cdp.on('Network.webSocketHandshakeResponseReceived', (e) => res(e.response.status)),
    ),
    new Promise((_, rej) => (timer = setTimeout(() => rej(new Error('event socket never opened')), WAIT.timeout))),
  ]).finally(() => clearTimeout(timer))
  status.catch(() => {})
  return { status }
}

async function openApp(context, url) {
  const page = await context.newPage()
  const problems = watch(page)
  const socket = await socketAccepted(context, page)
  const response = await page.goto(url, WAIT)
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
  assert.equal(await socket.status, 101)
  return { page, problems, response }
}

describe('front end served by the harness', { timeout: 180_000 }, () => {
  let harness
  let browser
  let page
  let problems
  let response

  before(async () => {
    harness = await startHarness()
    browser = await launchChromium()
    browser.context.setDefaultTimeout(WAIT.timeout)
    // Runs before the page's own scripts, via the debugger, so CSP does not apply to it.
    await browser.context.addInitScript(() => {
      window.__zlCsp = []
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__zlCsp.push(`${e.effectiveDirective} ${e.blockedURI}`),
      )
    })
    ;({ page, problems, response } = await openApp(browser.context, harness.url))
  })

  after(async () => {
    try {
      await browser?.close()
    } finally {
      await harness?.stop()
    }
  })

  test('shows the install folder it was started with', async () => {
    await page.waitForSelector('#install-dir, #install-dir-error', WAIT)
    assert.equal(await page.locator('#install-dir-error').count(), 0, await page.content())
    assert.equal(await page.textContent('#install-dir'), harness.installDir)
  })

  test('a 600 KiB binary frame makes the round trip and its log line reaches the page', async (t) => {
    let checksum = 0
    for (let i = 0; i < FRAME; i++) checksum += (i * 7) & 255
    checksum %= 2 ** 32

    await page.click('#roundtrip')
    await page.waitForFunction(() => document.querySelector('#roundtrip-result').textContent !== '', null, WAIT)
    const shown = await page.textContent('#roundtrip-result')
    assert.equal(shown, JSON.stringify({ label: 'frame', length: FRAME, checksum }))

    // Other log lines may arrive too; wait for the one this call produced.
    await page.waitForFunction(
      () => document.querySelector('#last-log').textContent.includes('zl_echo_bytes'),
      null,
      WAIT,
    )
    assert.ok(Number(await page.textContent('#log-count')) > 0)

    const shot = join(tmpdir(), `zephyrline-browser-${process.pid}.png`)
    await page.screenshot({ path: shot, fullPage: true })
    t.diagnostic(`screenshot: ${shot}`)
  })

  test('the page runs under a strict Content-Security-Policy', async () => {
    const csp = response.headers()['content-security-policy']
    assert.ok(csp, 'no Content-Security-Policy header on the page')
    const scriptSrc = csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src '))
    assert.ok(scriptSrc, `no script-src in: ${csp}`)
    const sources = scriptSrc.split(/\s+/).slice(1)
    assert.ok(sources.includes("'self'"), scriptSrc)
    assert.ok(sources.some((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)), scriptSrc)
    assert.ok(!sources.includes("'unsafe-inline'") && !sources.includes("'unsafe-eval'"), scriptSrc)

    assert.deepEqual(await violations(page), [])
    assert.deepEqual(problems, [])

    // The policy is enforced, not just sent: an injected inline script must not run.
    const inline = await page.evaluate(async () => {
      const seen = new Promise((res) =>
        document.addEventListener('securitypolicyviolation', (e) => res(e.effectiveDirective), { once: true }),
      )
      const s = document.createElement('script')
      s.textContent = 'window.__zlInlineRan = true'
      document.body.append(s)
      return { directive: await seen, ran: window.__zlInlineRan === true }
    })
    assert.deepEqual(inline, { directive: 'script-src-elem', ran: false })
  })

  test('commands are matched exactly and checked against capabilities', async () => {
    const cases = [
      // Exit_app first: if it were taken for exit_app the later rows would fail.
      { path: 'Exit_app', status: 400, body: 'Command Exit_app not found' },
      { path: encodeURIComponent('plugin:window|destroy'), status: 400, body: /not allowed/ },
      { path: encodeURIComponent('plugin:app|version'), status: 200, body: '"1.30.24"' },
      { path: 'plugin:app|version', status: 200, body: '"1.30.24"' },
    ]
    for (const c of cases) {
      const got = await page.evaluate(async (path) => {
        const r = await fetch(`./ipc/${path}`, { method: 'POST', body: '{}' })
        return { status: r.status, body: await r.text() }
      }, c.path)
      assert.equal(got.status, c.status, `${c.path}: ${got.body}`)
      if (c.body instanceof RegExp) assert.match(got.body, c.body, c.path)
      else assert.equal(got.body, c.body, c.path)
    }
  })

  test('an unknown route serves the app', async () => {
    const index = await (await browser.context.request.get(harness.url)).text()
    const other = await openApp(browser.context, new URL('setting', harness.url).href)
    try {
      assert.equal(other.response.status(), 200)
      assert.equal(await other.response.text(), index)
      await other.page.waitForSelector('#install-dir', WAIT)
      assert.equal(await other.page.textContent('#install-dir'), harness.installDir)
      assert.deepEqual(await violations(other.page), [])
      assert.deepEqual(other.problems, [])
    } finally {
      await other.page.close()
    }
  })
})
