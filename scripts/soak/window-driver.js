// The window soak's driver, run by zephyrline-sim --page-script at the start
// of every page the window loads. It does what a user does to have the
// screens fed: the stored theme of each screen, then the DIY screen page
// and one screen's panel open. With switchMs above 0 it switches to the next
// screen's panel each time that passes; with 0 the last screen's panel
// stays open. It counts the frames the page posts and writes a report line
// to the console (which the page forwards to the application's log) every
// reportMs. The soak puts `const SOAK = { screens: [{ key, record }],
// switchMs, reportMs }` in front of it.
;(() => {
  if (!location.href.startsWith('zl://localhost/')) return
  for (const s of SOAK.screens)
    localStorage.setItem(`hmi-tft-device-theme-${s.key}`, JSON.stringify(s.record))

  // Frames the page posted, per screen: answered, refused, or failed on the way.
  const frames = Object.fromEntries(SOAK.screens.map((s) => [s.key, { posted: 0, refused: 0, failed: 0 }]))
  const FRAME_CALL = `/${encodeURIComponent('tft_set_viewport_jpeg')}`
  const pageFetch = window.fetch.bind(window)
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url
    if (!url.endsWith(FRAME_CALL)) return pageFetch(input, init)
    let key = ''
    try {
      key = JSON.parse(decodeURIComponent(init.headers['X-ZL-Args'])).serialNumber
    } catch {
      // counted under no screen
    }
    const count = frames[key] ?? (frames[key] = { posted: 0, refused: 0, failed: 0 })
    count.posted++
    return pageFetch(input, init).then(
      (res) => {
        if (res.status !== 200) count.refused++
        return res
      },
      (e) => {
        count.failed++
        throw e
      },
    )
  }

  const cssKey = (key) => key.replaceAll('\\', '\\\\')
  const find = (selector) => document.querySelector(selector)
  const switching = SOAK.switchMs > 0
  let want = switching ? 0 : SOAK.screens.length - 1
  let openedAt = 0
  let opens = 0
  let openKey = ''
  // The longest wait between two of the driver's ticks since the last
  // report: a page whose main thread stalls shows it here first.
  let lastTick = performance.now()
  let longestGap = 0

  function step() {
    const now = performance.now()
    longestGap = Math.max(longestGap, now - lastTick)
    lastTick = now
    if (document.body?.dataset.ready !== '1') return
    if (location.hash !== '#/diyScreen') {
      find('.sidebar__entry[data-route="diyScreen"]')?.click()
      return
    }
    const key = SOAK.screens[want].key
    const open = find('.device-page__device[data-device-key]')
    if (open) {
      const shown = open.getAttribute('data-device-key')
      const due = switching && shown === key && performance.now() - openedAt >= SOAK.switchMs
      if (shown !== key || due) {
        if (due) want = (want + 1) % SOAK.screens.length
        find('[data-action="back"]')?.click()
      }
      return
    }
    const card = find(`[data-testid="device-list"] [data-device-key="${cssKey(key)}"]`)
    if (!card) return
    card.click()
    openedAt = performance.now()
    openKey = key
    opens++
  }

  const report = () => {
    const gapMs = Math.round(longestGap)
    longestGap = 0
    console.info(`zl-soak-driver ${JSON.stringify({ open: openKey, opens, gapMs, frames })}`)
  }

  console.info('zl-soak-driver start')
  setInterval(step, 500)
  setInterval(report, SOAK.reportMs)
})()
