// @vitest-environment happy-dom
// A list drawn a few items first, then all of it a frame later.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import { useShownInSteps } from './useDrawnLater'

describe('useShownInSteps', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('draws two items, then every item a frame later; items added later show at once', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => setTimeout(cb, 16))
    const items = ref([1, 2, 3, 4, 5])
    const Host = defineComponent(() => {
      const shown = useShownInSteps(2)
      return () => h('ul', items.value.slice(0, shown.value).map((i) => h('li', i)))
    })
    const w = mount(Host)
    const counts: number[] = []
    for (let frame = 0; frame < 4; frame++) {
      counts.push(w.findAll('li').length)
      await vi.advanceTimersByTimeAsync(20)
    }
    expect(counts).toEqual([0, 2, 5, 5])
    items.value.push(6, 7, 8)
    await nextTick()
    expect(w.findAll('li')).toHaveLength(8)
    w.unmount()
  })
})
