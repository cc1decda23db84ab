import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { SIDEBAR_ENTRIES, createAppRouter } from './routes'

describe('route table', () => {
  it.each([
    ['/', '/hardwareMonitor', 'hardwareMonitor'],
    ['/hardwareMonitor', '/hardwareMonitor', 'hardwareMonitor'],
    ['/digitalDisplay', '/digitalDisplay', 'digitalDisplay'],
    ['/diyScreen', '/diyScreen', 'diyScreen'],
    ['/diyFanController', '/digitalDisplay', 'digitalDisplay'],
    ['/setting', '/setting', 'setting'],
    ['/404', '/404', '404'],
    ['/anything', '/404', '404'],
    ['/setting/x', '/404', '404'],
  ])('%s lands on %s', async (from, path, name) => {
    const router = createAppRouter(createMemoryHistory())
    await router.push(from)
    expect(router.currentRoute.value.path).toBe(path)
    expect(router.currentRoute.value.name).toBe(name)
  })

  it('the sidebar lists the four pages by route name, in order', () => {
    const router = createAppRouter(createMemoryHistory())
    expect(SIDEBAR_ENTRIES.map((e) => e.route)).toEqual(['hardwareMonitor', 'digitalDisplay', 'diyScreen', 'setting'])
    for (const e of SIDEBAR_ENTRIES) expect(router.hasRoute(e.route)).toBe(true)
  })
})
