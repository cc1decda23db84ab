// The real shell, built, in real Chromium against the real harness.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { callCommand, launchChromium, startHarness, SUITE_MS, until as waitUntil, WAIT_MS } from './harness.mjs'

const WAIT = { timeout: WAIT_MS }
const FRAME = 614_400
const BOOT_COMMANDS = [
  // Before the root view: the stored language for the first render.
  'read_locale_config',
  'read_start_minimized',
  'notify_webview_log_attached',
  'read_locale_config',
  'plugin:tray|remove_by_id',
  'plugin:path|resolve_directory',
  'read_process_priority',
  'plugin:menu|new',
  'get_hardware_sensor_data',
  // The device managers' first rescan, 2 s later: HID and WinUSB together.
  'scan_hid_devices',
  'get_winusb_devices',
]

// The harness has no tray host, and these tests give it no sensor library.
const EXPECTED_REFUSALS = /\/asset\/|\/ipc\/plugin%3A(tray|menu)%7C|\/ipc\/get_hardware_sensor_data$/

// Runs before the page's own scripts (through the debugger, so CSP does not
// apply): records CSP violations, every command the page sends, in order,
// and what the first render put into #app (before any frame of it is drawn).
function recorder() {
  window.__zlCsp = []
  window.__zlCalls = []
  const first = new MutationObserver(() => {
    const root = document.getElementById('app')
    if (!root?.firstElementChild) return
    first.disconnect()
    const el = document.documentElement
    window.__zlFirstRender = {
      lang: el.lang,
      dir: el.dir,
      entry: root.querySelector('.sidebar__entry')?.textContent?.trim(),
      siderX: root.querySelector('.app-shell__sider')?.getBoundingClientRect().x,
    }
  })
  first.observe(document, { childList: true, subtree: true })
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__zlCsp.push(`${e.effectiveDirective} ${e.blockedURI}`),
  )
  const original = window.fetch
  window.fetch = function (input, init) {
    const url = String(input?.url ?? input)
    const m = /\/ipc\/([^/?#]+)$/.exec(url)
    if (m) window.__zlCalls.push(decodeURIComponent(m[1]))
    return original.call(this, input, init)
  }
}

function watch(page) {
  const problems = []
  page.on('console', (m) => {
    // Expected refusals: the harness has no tray host, and the tray icon file
    // is looked up before the built-in image is drawn.
    if (m.type() === 'error' && !EXPECTED_REFUSALS.test(m.location().url)) problems.push(`console: ${m.text()}`)
  })
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
  return problems
}

async function openApp(context, url, prepare) {
  const page = await context.newPage()
  const problems = watch(page)
  await prepare?.(page)
  const response = await page.goto(url, WAIT)
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
  return { page, problems, response }
}

const calls = (page) => page.evaluate(() => window.__zlCalls.filter((c) => c !== 'plugin:log|log'))
// The poll's later turns during the devices' 2 s wait are no boot steps.
const bootCalls = async (page) =>
  (await calls(page)).filter(
    (c, i, all) => !c.startsWith('plugin:app|') && (c !== 'get_hardware_sensor_data' || all.indexOf(c) === i),
  )

async function ipc(harness, command, body = {}) {
  const { status, value } = await callCommand(harness.url, command, body)
  assert.equal(status, 200, `${command}: ${value}`)
  return value
}

const sidebarTexts = (page) => page.locator('.sidebar__entry').allTextContents()
const rootAttrs = (page) =>
  page.evaluate(() => {
    const el = document.documentElement
    return { lang: el.lang, dir: el.dir, theme: el.dataset.theme }
  })

describe('the shell served by the harness', { timeout: SUITE_MS }, () => {
  let harness
  let browser

  before(async () => {
    harness = await startHarness()
    browser = await launchChromium()
    browser.context.setDefaultTimeout(WAIT.timeout)
    await browser.context.addInitScript(recorder)
  })

  after(async () => {
    try {
      await browser?.close()
    } finally {
      await harness?.stop()
    }
  })

  test('boots in its fixed order and draws the frame', async () => {
    const { page, problems } = await openApp(browser.context, harness.url, async (p) => {
      const cdp = await browser.context.newCDPSession(p)
      await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Urumqi' })
    })
    try {
      assert.deepEqual(await bootCalls(page), BOOT_COMMANDS)
      assert.equal(new URL(page.url()).hash, '#/hardwareMonitor')
      assert.deepEqual(await sidebarTexts(page), ['硬件监控', '人机交互设备', 'DIY屏幕', '设置'])
      assert.equal(await page.locator('.sidebar__entry--active').getAttribute('data-route'), 'hardwareMonitor')
      assert.equal(await page.textContent('[data-testid=app-name]'), 'ZEPHYRLINE')
      assert.equal(await page.textContent('[data-testid=app-version]'), 'v1.30.24')
      assert.match(await page.textContent('.title-bar'), /硬件遥测与人机交互平台/)
      // Without a sensor library the monitor shows the dash for every name.
      assert.equal(await page.textContent('[data-panel="cpu"] [data-testid="panel-name"]'), '—')
      // The default store: dark theme, opacity 50 applied at mount.
      assert.deepEqual(await rootAttrs(page), { lang: 'zh-Hans', dir: 'ltr', theme: 'dark' })
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--hy-card-opacity').trim()),
        '50',
      )
      assert.equal(await page.locator('#__svg__icons__dom__ symbol').count(), 122)
      assert.equal(await page.evaluate(() => localStorage.getItem('zl.networkRegion')), 'cn')
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })

  test('the boot survives any one of its commands failing', async () => {
    for (const failing of ['read_start_minimized', 'notify_webview_log_attached', 'read_locale_config', 'read_process_priority']) {
      const { page } = await openApp(browser.context, harness.url, (p) =>
        p.route(new RegExp(`/ipc/${failing}$`), (r) => r.fulfill({ status: 400, body: 'broken on purpose' })),
      )
      try {
        assert.deepEqual(await bootCalls(page), BOOT_COMMANDS, failing)
        assert.equal(await page.locator('.sidebar__entry').count(), 4, failing)
      } finally {
        await page.close()
      }
    }
  })

  test('every route, the redirects and the not-found page', async () => {
    const { page, problems } = await openApp(browser.context, harness.url)
    try {
      for (const [route, pageName] of [
        ['digitalDisplay', 'hidPage'],
        ['diyScreen', 'winusbPage'],
        ['setting', 'settingPage'],
        ['hardwareMonitor', 'hardwareMonitor'],
      ]) {
        await page.click(`.sidebar__entry[data-route=${route}]`)
        await page.waitForSelector(`[data-page=${pageName}]`, WAIT)
        assert.equal(new URL(page.url()).hash, `#/${route}`)
        assert.equal(await page.locator('.sidebar__entry--active').getAttribute('data-route'), route)
      }
      for (const [typed, landed] of [
        ['#/diyFanController', '#/digitalDisplay'],
        ['#/', '#/hardwareMonitor'],
        ['#/anything', '#/404'],
        ['#/setting/x', '#/404'],
      ]) {
        await page.evaluate((h) => (location.hash = h), typed)
        await page.waitForFunction((h) => location.hash === h, landed, WAIT)
      }
      await page.waitForSelector('[data-page=notFound]', WAIT)
      assert.match(await page.textContent('[data-page=notFound]'), /404[\s\S]*页面不存在[\s\S]*返回首页/)
      assert.equal(await page.locator('.sidebar__entry--active').count(), 0)
      await page.click('[data-testid=back-home]')
      await page.waitForFunction(() => location.hash === '#/hardwareMonitor', null, WAIT)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })

  test('the stored language from the first render, after a reload too; Arabic right to left', async () => {
    const cases = [
      ['ar-Sa', { lang: 'ar', dir: 'rtl' }, 'مراقبة العتاد'],
      ['de-De', { lang: 'de', dir: 'ltr' }, 'Hardware-Monitor'],
      ['EN', { lang: 'zh-Hans', dir: 'ltr' }, '硬件监控'],
      ['en', { lang: 'en', dir: 'ltr' }, 'Hardware Monitor'],
    ]
    // The sidebar stands on the right-hand side in right to left.
    const side = (x) => (x > 400 ? 'right' : 'left')
    const expected = (attrs, entry) => ({ ...attrs, entry, side: attrs.dir === 'rtl' ? 'right' : 'left' })
    const firstRender = async (page) => {
      const { siderX, ...f } = await page.evaluate(() => window.__zlFirstRender)
      return { ...f, side: side(siderX) }
    }
    try {
      for (const [code, attrs, firstEntry] of cases) {
        await ipc(harness, 'write_locale_config', { language: code })
        const { page } = await openApp(browser.context, harness.url)
        try {
          const { lang, dir } = await rootAttrs(page)
          assert.deepEqual({ lang, dir }, attrs, code)
          assert.equal((await sidebarTexts(page))[0], firstEntry, code)
          assert.deepEqual(await firstRender(page), expected(attrs, firstEntry), `${code}: first render`)
          if (attrs.dir === 'rtl') {
            const box = await page.locator('.app-shell__sider').boundingBox()
            assert.equal(side(box.x), 'right', `sidebar at x=${box.x}`)
          }
          if (code === 'ar-Sa' || code === 'de-De') {
            await page.reload(WAIT)
            await page.waitForFunction(() => document.body.dataset.ready === '1', null, WAIT)
            assert.deepEqual(await firstRender(page), expected(attrs, firstEntry), `${code}: after a reload`)
          }
        } finally {
          await page.close()
        }
      }
    } finally {
      await ipc(harness, 'write_locale_config', { language: 'zh-Hans' })
    }
  })

  test('light and dark themes, including the kit controls, and the stored opacity', async () => {
    const shellColours = (page) =>
      page.evaluate(() => ({
        canvas: getComputedStyle(document.documentElement).getPropertyValue('--hy-canvas').trim(),
        button: getComputedStyle(document.querySelector('[data-testid=back-home]')).backgroundColor,
      }))
    const seed = (value) => (p) =>
      p.addInitScript((v) => localStorage.setItem('SettingStore', v), value)

    const dark = await openApp(browser.context, `${harness.url}#/404`)
    try {
      assert.equal((await rootAttrs(dark.page)).theme, 'dark')
      assert.deepEqual(await shellColours(dark.page), { canvas: '#050505', button: 'rgb(168, 85, 247)' })
    } finally {
      await dark.page.close()
    }

    const light = await openApp(
      browser.context,
      `${harness.url}#/404`,
      seed(JSON.stringify({ themeMode: 'light', cardSurfaceOpacity: 200 })),
    )
    try {
      assert.equal((await rootAttrs(light.page)).theme, 'light')
      assert.deepEqual(await shellColours(light.page), { canvas: '#f8fafc', button: 'rgb(139, 44, 245)' })
      // 200 was loaded as stored, then clamped and written back at mount.
      const stored = JSON.parse(await light.page.evaluate(() => localStorage.getItem('SettingStore')))
      assert.equal(stored.cardSurfaceOpacity, 100)
      assert.equal(stored.themeMode, 'light')
    } finally {
      await light.page.close()
    }
  })

  test('the diagnostics view: install folder, a 600 KiB binary round trip, the last log line', async () => {
    const { page, problems } = await openApp(browser.context, `${harness.url}#/diagnostics`)
    try {
      await page.waitForSelector('#install-dir, #install-dir-error', WAIT)
      assert.equal(await page.textContent('#install-dir'), harness.installDir)
      let checksum = 0
      for (let i = 0; i < FRAME; i++) checksum += (i * 7) & 255
      await page.click('#roundtrip')
      await page.waitForFunction(() => document.querySelector('#roundtrip-result').textContent !== '', null, WAIT)
      assert.equal(
        await page.textContent('#roundtrip-result'),
        JSON.stringify({ label: 'frame', length: FRAME, checksum: checksum % 2 ** 32 }),
      )
      await page.waitForFunction(
        () => document.querySelector('#last-log').textContent.includes('zl_echo_bytes'),
        null,
        WAIT,
      )
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })

  test('the page runs under a strict Content-Security-Policy', async () => {
    const { page, problems, response } = await openApp(browser.context, harness.url)
    try {
      const csp = response.headers()['content-security-policy']
      assert.ok(csp, 'no Content-Security-Policy header on the page')
      const scriptSrc = csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src '))
      assert.ok(scriptSrc, `no script-src in: ${csp}`)
      const sources = scriptSrc.split(/\s+/).slice(1)
      assert.ok(sources.includes("'self'"), scriptSrc)
      assert.ok(sources.some((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)), scriptSrc)
      assert.ok(!sources.includes("'unsafe-inline'") && !sources.includes("'unsafe-eval'"), scriptSrc)

      assert.deepEqual(await page.evaluate(() => window.__zlCsp), [])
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
    } finally {
      await page.close()
    }
  })

  test('commands are matched exactly and checked against capabilities', async () => {
    const { page } = await openApp(browser.context, harness.url)
    try {
      const cases = [
        // Exit_app first: if it were taken for exit_app the later rows would fail.
        { path: 'Exit_app', status: 400, body: 'Command Exit_app not found' },
        { path: encodeURIComponent('plugin:window|destroy'), status: 400, body: /not allowed/ },
        { path: encodeURIComponent('plugin:tray|new'), status: 400, body: /not available on this platform/ },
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
    } finally {
      await page.close()
    }
  })

  test('an unknown address serves the app, which opens its first page', async () => {
    const index = await (await browser.context.request.get(harness.url)).text()
    const { page, response, problems } = await openApp(browser.context, new URL('setting', harness.url).href)
    try {
      assert.equal(response.status(), 200)
      assert.equal(await response.text(), index)
      await page.waitForSelector('[data-page=hardwareMonitor]', WAIT)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
})

// The harness has no tray host: these tests stand one in at the page's
// interface (the plug-in commands and the "tray://menu" event) and let
// every other command reach the real back end.
describe('tray menu actions through the page interface', { timeout: SUITE_MS }, () => {
  let harness
  let browser
  let page
  let sent // tray and window plug-in calls: [command, JSON args, binary key]
  let menus // items of every menu the page built
  let events // the page's event socket, to push tray clicks into
  const errors = []

  const routed = (command) => sent.filter(([c]) => c === command)
  const lastMenu = () => menus.at(-1)
  const priorityTexts = (items) => items.find((i) => i.id === 'tray-priority-submenu').items.map((i) => i.text)
  const click = (id) => events.send(JSON.stringify({ event: 'tray://menu', payload: { trayId: 'app-main-tray', id } }))
  const until = (fn, what) => waitUntil(fn, what)

  before(async () => {
    harness = await startHarness()
    await ipc(harness, 'write_locale_config', { language: 'en' })
    browser = await launchChromium()
    browser.context.setDefaultTimeout(WAIT.timeout)
    await browser.context.addInitScript(recorder)
    sent = []
    menus = []
    ;({ page } = await openApp(browser.context, harness.url, async (p) => {
      p.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
      await p.routeWebSocket(/\/events$/, (ws) => {
        ws.connectToServer()
        events = ws
      })
      await p.route(/\/ipc\/plugin%3A(tray|menu|window|dialog)%7C/, async (r) => {
        const command = decodeURIComponent(new URL(r.request().url()).pathname.split('/').pop())
        const headers = r.request().headers()
        const binaryKey = headers['x-zl-binary-key'] ?? ''
        const args = binaryKey
          ? { ...JSON.parse(decodeURIComponent(headers['x-zl-args'])), [binaryKey]: r.request().postDataBuffer() }
          : JSON.parse(r.request().postData() || '{}')
        sent.push([command, args, binaryKey])
        let body = 'null'
        if (command === 'plugin:menu|new') {
          menus.push(args.items)
          body = String(menus.length)
        }
        if (command === 'plugin:dialog|save') {
          // Answered by the harness, so the export may write where it answered.
          await callCommand(harness.url, 'zl_answer_dialog', { kind: 'save', path: '/tmp/zl-tray-export.zip' })
          return r.continue()
        }
        await r.fulfill({ status: 200, contentType: 'application/json', body })
      })
    }))
  })

  after(async () => {
    try {
      await browser?.close()
    } finally {
      await harness?.stop()
    }
  })

  test('the icon is created once, with its tooltip, image and menu in the stored language', async () => {
    const [[, created, binaryKey]] = routed('plugin:tray|new')
    assert.equal(routed('plugin:tray|new').length, 1)
    assert.equal(binaryKey, 'icon')
    assert.deepEqual(created.icon.subarray(0, 4), Buffer.from([0x89, 0x50, 0x4e, 0x47]))
    assert.deepEqual(
      { id: created.id, tooltip: created.tooltip, menu: created.menu, left: created.showMenuOnLeftClick },
      { id: 'app-main-tray', tooltip: 'ZEPHYRLINE', menu: 1, left: false },
    )
    assert.deepEqual(routed('plugin:tray|remove_by_id')[0][1], { id: 'app-main-tray' })
    const items = lastMenu()
    assert.deepEqual(
      items.map((i) => i.id ?? 'separator'),
      ['tray-open-main', 'separator', 'tray-priority-submenu', 'separator', 'tray-export-log', 'separator', 'tray-quit'],
    )
    assert.equal(items[0].text, 'Open window')
    assert.equal(items.at(-1).text, 'Exit')
    // The harness's settings file starts at "high".
    assert.deepEqual(priorityTexts(items), ['Normal', 'Above normal', '✓ High'])
  })

  test('choosing a priority sets it and moves the check mark', async () => {
    click('tray-priority-above_normal')
    // The refresh sets the menu, then the tooltip.
    await until(() => routed('plugin:tray|set_tooltip').length === 1, 'the rebuilt menu')
    assert.deepEqual(priorityTexts(lastMenu()), ['Normal', '✓ Above normal', 'High'])
    assert.deepEqual(routed('plugin:tray|set_menu')[0][1], { id: 'app-main-tray', menu: menus.length })
    assert.deepEqual(routed('plugin:tray|set_tooltip').at(-1)[1], { id: 'app-main-tray', tooltip: 'ZEPHYRLINE' })
    assert.equal(await ipc(harness, 'read_process_priority'), 'above_normal')
  })

  test('a refused priority leaves the menu as it was', async () => {
    await page.route(/\/ipc\/set_process_priority$/, (r) => r.fulfill({ status: 400, body: '无法设置进程优先级' }))
    const before = menus.length
    click('tray-priority-high')
    await until(() => errors.some((e) => e.startsWith('[tray] set_process_priority')), 'the console error')
    assert.equal(menus.length, before)
    await page.unroute(/\/ipc\/set_process_priority$/)
  })

  test('open brings the window forward, then lets it leave the top', async () => {
    const windowCalls = () => sent.filter(([c]) => c.startsWith('plugin:window|')).map(([c, a]) => [c.slice(14), a.value])
    click('tray-open-main')
    await until(async () => (await windowCalls()).length === 6, 'six window calls')
    assert.deepEqual(windowCalls(), [
      ['set_focusable', true],
      ['show', undefined],
      ['unminimize', undefined],
      ['set_always_on_top', true],
      ['set_focus', undefined],
      ['set_always_on_top', false],
    ])
  })

  test('export asks where to save and hands the path to the back end', async () => {
    const exported = page.waitForRequest(/\/ipc\/export_app_logs_zip$/)
    click('tray-export-log')
    assert.deepEqual((await exported).postDataJSON(), { destPath: '/tmp/zl-tray-export.zip' })
    const [[, { options }]] = routed('plugin:dialog|save')
    assert.match(options.defaultPath, /^ZEPHYRLINE-logs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.zip$/)
    assert.deepEqual(options.filters, [{ name: 'ZIP', extensions: ['zip'] }])
  })

  test('quit ends the application through exit_app', async () => {
    const isExit = (r) => /\/ipc\/exit_app$/.test(r.url())
    // The answer must come back before the harness ends: a closed connection
    // would make the page log the failure and destroy its window.
    const outcome = Promise.race([
      page.waitForEvent('requestfinished', { predicate: isExit }).then((r) => r.response()),
      page.waitForEvent('requestfailed', { predicate: isExit }).then((r) => r.failure()),
    ])
    click('tray-quit')
    const response = await outcome
    assert.equal(typeof response?.status, 'function', `exit_app got no answer: ${JSON.stringify(response)}`)
    assert.equal(response.status(), 200)
    assert.equal(await response.text(), 'null')
    assert.deepEqual((await calls(page)).filter((c) => c === 'exit_app'), ['exit_app'])
    // stop() insists on exit code 0; the harness is already on its way out.
    await harness.stop()
    assert.deepEqual(errors.filter((e) => e.startsWith('[tray] exit_app failed')), [])
    assert.deepEqual(routed('plugin:window|destroy'), [])
  })
})
