// What one widget refresh costs the page's thread: the diagnostics page times
// a redraw of a 640 x 480 overlay with four widgets and a cut of their patches
// for the back end, 60 rounds each, in Chromium against the harness.
// Run: node bench/widgets.bench.mjs [runs]
import { launchChromium, startHarness } from '../tests/browser/harness.mjs'

const runs = Number(process.argv[2] ?? 3)
const harness = await startHarness()
const browser = await launchChromium()
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1440, height: 900 })
  await page.goto(`${harness.url}#/diagnostics`)
  await page.waitForFunction(() => document.body.dataset.ready === '1')
  for (let i = 0; i < runs; i++) {
    await page.click('#widget-measure')
    await page.waitForFunction(
      () => !document.querySelector('#widget-measure').disabled && document.querySelector('#widget-refresh-ms').textContent !== '',
      null,
      { timeout: 60_000 },
    )
    console.log(`widget refresh, run ${i + 1}: ${await page.textContent('#widget-refresh-ms')}`)
  }
} finally {
  await browser.close()
  await harness.stop()
}
