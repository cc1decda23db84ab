// The page driver of bench/reload_frames.mjs, run by zephyrline-sim
// --page-script at the start of every page the window loads. The first page
// of the window's session stores the screen's clip theme and the theme mode,
// goes to the page under test and, on the screens page, opens the screen's
// panel; a page loaded again (the window's session storage remembers) only
// watches. Every change of what the page shows is written to the console
// (ZEPHYRLINE_CONSOLE puts it in the application's standard error) as
// `zl-reload {json}`. The bench puts `const RELOAD = { page, theme, key,
// record }` in front of it.
;(() => {
  if (!location.href.startsWith('zl://localhost/')) return
  const SEEN = 'zl-reload-driver'
  const first = sessionStorage.getItem(SEEN) === null
  sessionStorage.setItem(SEEN, '1')
  if (first) {
    localStorage.setItem(`hmi-tft-device-theme-${RELOAD.key}`, JSON.stringify(RELOAD.record))
    localStorage.setItem('SettingStore', JSON.stringify({ themeMode: RELOAD.theme }))
  }
  const route = RELOAD.page === 'screens' ? 'diyScreen' : 'hardwareMonitor'
  const find = (selector) => document.querySelector(selector)
  const cssKey = (key) => key.replaceAll('\\', '\\\\')

  // What the page shows now, in the words the bench judges.
  function state() {
    if (!find('.app-shell')) return { view: 'boot' }
    const page = find('.app-shell__page [data-page]')?.getAttribute('data-page') ?? ''
    const out = { view: 'shell', page, hash: location.hash, ready: document.body.dataset.ready === '1', nav: performance.getEntriesByType('navigation')[0]?.type }
    if (page === 'hardwareMonitor') {
      const t = find('[data-testid="cpu-temperature"]')?.textContent?.trim() ?? ''
      out.view = /\d/.test(t) ? 'readings' : 'monitor'
    } else if (page === 'winusbPage') {
      const panel = find('[data-panel="tft-device"]')
      if (!panel) {
        out.view = find('.device-page__empty') ? (find('.device-page__empty')?.children.length ? 'no-devices' : 'empty') : 'list'
      } else {
        out.view = 'panel'
        out.connected = panel.dataset.connected === '1'
        const preview = panel.querySelector('[data-testid="device-preview"]')
        const box = preview?.querySelector('.device-preview__box')?.getBoundingClientRect()
        if (box) out.box = [Math.round(box.x), Math.round(box.y), Math.round(box.width), Math.round(box.height)]
        out.shows = preview?.dataset.shows ?? ''
        const plane = panel.querySelector('canvas.device-preview__crop-plane')
        out.playing = !!plane && Number(plane.clipTime) > 0
        const loading = panel.querySelector('[data-testid="preview-loading"]')
        if (loading) out.loading = `${loading.dataset.stage}: ${loading.textContent.trim()}`
      }
    }
    return out
  }

  function back(s) {
    if (RELOAD.page === 'screens') return s.view === 'panel' && s.connected && s.playing && !s.loading
    return s.view === 'readings'
  }

  // The first page takes the user's steps.
  function drive() {
    if (!first || document.body?.dataset.ready !== '1') return
    if (location.hash !== `#/${route}`) {
      find(`.sidebar__entry[data-route="${route}"]`)?.click()
      return
    }
    if (RELOAD.page !== 'screens' || find('[data-panel="tft-device"]')) return
    find(`[data-testid="device-list"] [data-device-key="${cssKey(RELOAD.key)}"]`)?.click()
  }

  let last = ''
  function tick() {
    drive()
    const s = state()
    s.back = back(s)
    const text = JSON.stringify(s)
    if (text === last) return
    last = text
    console.log(`zl-reload ${JSON.stringify({ t: Date.now(), origin: Math.round(performance.timeOrigin), first, ...s })}`)
  }
  tick()
  setInterval(tick, 25)
})()
