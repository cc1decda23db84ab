// Development aid: screenshots of routes through the harness (not a test).
// node tests/browser/shot.mjs <route> <out.png> [light|dark] [fixture]
import { cp } from 'node:fs/promises'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium, startHarness } from './harness.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const [route = '/hardwareMonitor', out = '/tmp/shot.png', theme = 'dark', fixture = 'desktop'] = process.argv.slice(2)
const resources = resolve(here, '../../../build/default/resources')
const harness = await startHarness({
  env: { ZL_HWINFO_FIXTURE: resolve(here, `../../../tests/fixtures/hwinfo/${fixture}.json`) },
  prepare: (dir) => cp(join(resources, 'HWINFO'), join(dir, 'resources', 'HWINFO'), { recursive: true }),
})
const browser = await launchChromium()
try {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1440, height: 900 })
  await page.addInitScript((t) => localStorage.setItem('SettingStore', JSON.stringify({ themeMode: t })), theme)
  await page.goto(`${harness.url}#${route}`)
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 })
  await page.waitForTimeout(2500)
  await page.screenshot({ path: out })
} finally {
  await browser.close()
  await harness.stop()
}
