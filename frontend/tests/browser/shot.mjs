// Development aid: screenshots of routes through the harness (not a test).
// node tests/browser/shot.mjs <route> <out.png> [light|dark] [fixture]
//      [--devices FILE] [--click SELECTOR]... [--wait MS]
// --wait is the settling time before the picture (after the last click).
// --devices puts the simulated devices of FILE (the harness's format) on the
// bus; each --click clicks an element (after the devices connected) before
// the picture is taken.
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { copyResources, launchChromium, startHarness } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const positional = []
const clicks = []
let devices = null
let wait = 2500
for (let args = process.argv.slice(2); args.length > 0; ) {
  const a = args.shift()
  if (a === '--devices') devices = resolve(args.shift())
  else if (a === '--click') clicks.push(args.shift())
  else if (a === '--wait') wait = Number(args.shift())
  else positional.push(a)
}
const [route = '/hardwareMonitor', out = '/tmp/shot.png', theme = 'dark', fixture = 'desktop'] = positional
const harness = await startHarness({
  env: { ZL_HWINFO_FIXTURE: resolve(here, `../../../tests/fixtures/hwinfo/${fixture}.json`) },
  extraArgs: devices ? ['--devices', devices] : [],
  async prepare(dir) {
    await copyResources(dir, ['HWINFO', 'cache', 'ffmpeg'])
  },
})
const browser = await launchChromium()
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1440, height: 900 })
  await page.addInitScript((t) => localStorage.setItem('SettingStore', JSON.stringify({ themeMode: t })), theme)
  await page.goto(`${harness.url}#${route}`)
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 })
  // Each click waits for its element to show and stand still (a device's
  // card shows once the device connected).
  for (const selector of clicks) await page.click(selector)
  await page.waitForTimeout(wait)
  await page.screenshot({ path: out })
} finally {
  await browser.close()
  await harness.stop()
}
