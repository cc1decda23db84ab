// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { NSwitch } from 'naive-ui'
import SvgIcon from './SvgIcon.vue'
import CyberSwitch from './CyberSwitch.vue'
import CyberModal from './CyberModal.vue'
import CyberSelect from './CyberSelect.vue'
import { cutTitleFor } from './cutTitle'
import { ICON_NAMES, SPRITE_ID, hasIcon, installIconSprite } from '../icons/sprite'

describe('icons', () => {
  it('the sprite holds 122 drawn symbols and is added once', () => {
    expect(ICON_NAMES).toHaveLength(122)
    document.body.innerHTML = '<div id="app"></div><script></script>'
    installIconSprite()
    installIconSprite()
    const sprites = document.querySelectorAll(`#${SPRITE_ID}`)
    expect(sprites).toHaveLength(1)
    expect(document.body.lastElementChild?.tagName).toBe('SCRIPT')
    for (const name of ICON_NAMES) {
      const symbol = document.getElementById(`icon-${name}`)
      expect(symbol?.querySelector('path, circle, rect, line, polyline, ellipse'), name).not.toBeNull()
    }
  })

  it('an unknown name keeps its size and points at nothing', () => {
    expect(hasIcon('no-such-icon')).toBe(false)
    const w = mount(SvgIcon, { props: { name: 'no-such-icon', size: 24 } })
    expect(w.attributes('width')).toBe('24')
    expect(w.find('use').attributes('href')).toBe('#icon-no-such-icon')
    expect(document.getElementById('icon-no-such-icon')).toBeNull()
  })

  it('draws in the colour given', () => {
    const w = mount(SvgIcon, { props: { name: 'cpu', color: 'red' } })
    expect(w.attributes('style')).toContain('color: red')
    expect(w.attributes('width')).toBe('16')
  })
})

describe('CyberSwitch', () => {
  it('asks for a change but keeps showing what its owner holds', async () => {
    const changes: boolean[] = []
    const w = mount(CyberSwitch, { props: { modelValue: false, onChange: (v: boolean) => changes.push(v) } })
    await w.find('.n-switch').trigger('click')
    expect(changes).toEqual([true])
    expect(w.findComponent(NSwitch).props('value')).toBe(false)
  })
})

describe('CyberModal', () => {
  it('opens from isshow alone and asks to close through both bindings', async () => {
    const show = ref(true)
    const events: unknown[][] = []
    const Host = defineComponent(() => () =>
      h(CyberModal, {
        isshow: show.value,
        title: 'T',
        bodyText: 'body text',
        'onUpdate:show': (v: boolean) => events.push(['show', v]),
        'onUpdate:isshow': (v: boolean) => events.push(['isshow', v]),
        onClose: () => events.push(['close']),
      }),
    )
    mount(Host, { attachTo: document.body })
    await new Promise((r) => setTimeout(r, 0))
    expect(document.body.textContent).toContain('body text')
    const cancel = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('取消'))
    expect(cancel).toBeDefined()
    cancel!.click()
    expect(events).toEqual([['close'], ['show', false], ['isshow', false]])
  })
})

describe('titles of cut texts', () => {
  it.each([
    ['a cut text', 'Level 4', true, false, 'Level 4'],
    ['a text that fits', 'Level 4', false, false, null],
    ['a cut text under its open menu', 'Level 4', true, true, null],
    ['blanks folded', '  CPU\n Package  ', true, false, 'CPU Package'],
    ['nothing to say', '   ', true, false, null],
  ])('%s', (_name, text, cut, hidden, want) => {
    expect(cutTitleFor(text, cut, hidden)).toBe(want)
  })

  it('a drop-down whose entry fits carries no title, neither the kit\'s nor its own', async () => {
    const w = mount(CyberSelect, {
      props: { modelValue: '4', options: [{ value: '4', label: 'Level 4' }] },
      attachTo: document.body,
    })
    await new Promise((r) => setTimeout(r, 30))
    expect(w.text()).toContain('Level 4')
    expect(w.element.querySelectorAll('[title]')).toHaveLength(0)
    expect(w.element.hasAttribute('title')).toBe(false)
    w.unmount()
  })
})
