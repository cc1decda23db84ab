// The page tour's driver, run by zephyrline-sim --page-script at the start of
// every page the window loads. It clicks through the application as a user
// would, one step every two seconds, and logs for each step the largest gap
// between the ticks of a 50 ms timer from the click to the end of those two
// seconds: how long the page's thread stopped. The test puts `const TOUR =
// { display, controller, theme, shots }` in front of it (the HID display's
// and the controller's serials; "light" or "dark" stored before the page
// starts, or nothing; with shots, a line asking for a picture one second
// into each step). Lines: "zl-tour step {name, gapMs, endMs, …}" (endMs: when
// the longest gap ended, after the click; the rest: see below), "zl-tour shot NAME",
// "zl-tour failed WHY", "zl-tour done"; then it ends the application.
;(() => {
  if (!location.href.startsWith('zl://localhost/') || window.top !== window) return
  // A reload mid-tour is itself the fault to report, never a second tour.
  if (sessionStorage.getItem('zl-tour')) {
    console.info('zl-tour failed the page loaded again')
    return
  }
  sessionStorage.setItem('zl-tour', '1')
  if (TOUR.theme) localStorage.setItem('SettingStore', JSON.stringify({ themeMode: TOUR.theme }))

  const STEP_MS = 2000
  const FIND_MS = 30000
  const sidebar = (route) => `.sidebar__entry[data-route="${route}"]`
  const device = (key) => `[data-testid="device-list"] [data-device-key="${key}"]`
  // Each step: what to click, and the element that shows it has opened.
  const steps = [
    ['devices page', sidebar('digitalDisplay'), device(TOUR.controller)],
    ['display panel', device(TOUR.display), `.device-page__device[data-device-key="${TOUR.display}"]`],
    ['back to the devices', '[data-action="back"]', device(TOUR.controller)],
    ['controller panel', device(TOUR.controller), '[data-panel="controller"]'],
    ['colour tab', '[data-tab="color"]', '[data-tab="color"][aria-selected="true"]'],
    ['curtain tab', '[data-tab="curtain"]', '[data-panel="curtainlight"]'],
    ['settings tab', '[data-tab="settings"]', '[data-panel="FanControllerSettings"]'],
    ['settings closed', '.cyber-modal__footer button:first-child', null],
    ['base tab', '[data-tab="base"]', '[data-tab="base"][aria-selected="true"]'],
    ['screens page', sidebar('diyScreen'), '[data-testid="device-list"] [data-device-key]'],
    ['screen panel', '[data-testid="device-list"] [data-device-key]', '[data-action="theme-edit"]'],
    ['theme editor', '[data-action="theme-edit"]', '[data-theme-editor] [data-slot="0"]'],
    ['widget dialog', '[data-theme-editor] [data-slot="0"]', '[data-widget-editor]'],
    ['widget dialog closed', '.cyber-modal__footer button:first-child', null],
    ['theme editor closed', '[data-action="theme-editor-cancel"]', null],
    ['settings page', sidebar('setting'), '[data-action="export-logs"]'],
    ['monitor page', sidebar('hardwareMonitor'), null],
  ]

  let last = performance.now()
  let gap = 0
  let gapEnd = 0
  setInterval(() => {
    const now = performance.now()
    if (now - last > gap) {
      gap = now - last
      gapEnd = now
    }
    last = now
  }, 50)

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const visible = (el) => el && el.getClientRects().length > 0
  // The last match (a dialog's buttons come after the page's) that is shown.
  const find = (selector) => [...document.querySelectorAll(selector)].reverse().find(visible)
  async function waitFor(what, test) {
    const end = performance.now() + FIND_MS
    for (;;) {
      const v = test()
      if (v) return v
      if (performance.now() > end) throw new Error(`${what} never showed`)
      await sleep(100)
    }
  }
  const ipc = (cmd, args) =>
    fetch(`zl://localhost/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    })

  async function tour() {
    await waitFor('the started page', () => document.body?.dataset.ready === '1')
    // The monitor's readings in and the start's idle work done, as before a
    // user's first click.
    await sleep(4000)
    for (const [name, click, opened] of steps) {
      const target = await waitFor(`"${name}": ${click}`, () => find(click))
      // The step starts from a thread that has just ticked.
      await sleep(60)
      gap = 0
      const t0 = (last = performance.now())
      // Where the first stop goes: the click's own script (the handlers and
      // the view's update after them), then the next rendering update's
      // style and layout (forced at its start, so measured alone).
      const first = {}
      target.click()
      await null
      first.scriptMs = performance.now() - t0
      requestAnimationFrame(() => {
        const f = performance.now()
        void document.body.offsetHeight
        first.layoutMs = performance.now() - f
        first.frameAt = f - t0
      })
      if (TOUR.shots) setTimeout(() => console.info(`zl-tour shot ${name}`), 1000)
      await sleep(STEP_MS)
      const now = performance.now()
      if (now - last > gap) [gap, gapEnd] = [now - last, now]
      const round = (v) => Math.round(v ?? -1)
      const report = { name, gapMs: round(gap), endMs: round(gapEnd - t0) }
      for (const [k, v] of Object.entries(first)) report[k] = round(v)
      console.info(`zl-tour step ${JSON.stringify(report)}`)
      if (opened) await waitFor(`what "${name}" opens: ${opened}`, () => find(opened))
    }
  }

  tour()
    .then(
      () => console.info('zl-tour done'),
      (e) => console.info(`zl-tour failed ${e.message}`),
    )
    .finally(() => setTimeout(() => ipc('exit_app', {}), 500))
})()
