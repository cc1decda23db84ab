// What the hardware monitor costs the page's thread per sensor poll: the built
// front end in Chromium against the harness with the desktop sensor fixture.
// Main-thread task time over a window of polls, from the browser's own
// counters, divided by the polls seen. Run: node bench/monitor.bench.mjs [seconds]
import { cp } from 'node:fs/promises'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium, startHarness } from '../tests/browser/harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const root = resolve(here, '../..')
const seconds = Number(process.argv[2] ?? 30)

const harness = await startHarness({
  env: { ZL_HWINFO_FIXTURE: join(root, 'tests/fixtures/hwinfo/desktop.json') },
  prepare: (dir) => cp(join(root, 'build/default/resources/HWINFO'), join(dir, 'resources', 'HWINFO'), { recursive: true }),
})
const browser = await launchChromium()
try {
  for (const route of (process.env.ROUTES ?? '/hardwareMonitor,/setting').split(',')) {
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1440, height: 900 })
    let polls = 0
    page.on('requestfinished', (r) => {
      if (r.url().endsWith('/ipc/get_hardware_sensor_data')) polls++
    })
    // Our own share of each poll: normalise, choose and render, as the page measures it.
    await page.addInitScript(() => {
      window.__pollMs = []
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.name === 'hardware-poll') window.__pollMs.push(e.duration)
      }).observe({ entryTypes: ['measure'] })
    })
    const cdp = await browser.context.newCDPSession(page)
    await cdp.send('Performance.enable')
    await page.goto(`${harness.url}#${route}`)
    await page.waitForFunction(() => document.body.dataset.ready === '1')
    await page.waitForTimeout(3000)
    const read = async () =>
      Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
    const before = await read()
    const polls0 = polls
    await page.waitForTimeout(seconds * 1000)
    const after = await read()
    const n = polls - polls0
    const own = (await page.evaluate(() => window.__pollMs)).slice(-n).sort((a, b) => a - b)
    const pct = (p) => own[Math.min(own.length - 1, Math.floor(p * own.length))].toFixed(2)
    const per = (key) => (((after[key] - before[key]) * 1000) / n).toFixed(2)
    console.log(
      `${route}: ${n} polls in ${seconds} s; per poll on the page's thread: ` +
        `task ${per('TaskDuration')} ms (script ${per('ScriptDuration')}, style ${per('RecalcStyleDuration')}, ` +
        `layout ${per('LayoutDuration')}); normalise + choose + render: median ${pct(0.5)} ms, ` +
        `p90 ${pct(0.9)} ms, max ${own.at(-1).toFixed(2)} ms`,
    )
    await page.close()
  }
} finally {
  await browser.close()
  await harness.stop()
}
