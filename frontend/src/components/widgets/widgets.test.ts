// @vitest-environment happy-dom
// The slot list, the widget editor and the colour field, wired to the widget logic.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { NColorPicker } from 'naive-ui'
import CyberModal from '../CyberModal.vue'
import CyberSelect from '../CyberSelect.vue'
import WidgetSlotList from './widgetSlotList.vue'
import WidgetEditorModal from './widgetEditorModal.vue'
import WidgetColorField from './widgetColorField.vue'
import WidgetStylePreview from './widgetStylePreview.vue'
import { t } from '../../i18n'
import { normalizeWidget, placeWidgetsInSlots, type TftWidget } from '../../logic/widgets'

const slots = () =>
  placeWidgetsInSlots([
    { id: 'a', dataSource: 'cpu_temp', style: 'gauge-01', slotIndex: 0 },
    { id: 'b', dataSource: 'gpu_usage', style: 'text', slotIndex: 1 },
    { id: 'c', dataSource: 'time', style: 'text', slotIndex: 2 },
  ])

function mountList(selectedWidgetId: string | null = null) {
  return mount(WidgetSlotList, {
    props: { widgetSlots: slots(), selectedWidgetId, widgetPositionContext: { width: 480, height: 800 } },
  })
}

const lastSlots = (w: ReturnType<typeof mountList>) =>
  (w.emitted('update:widgetSlots')?.at(-1)?.[0] as (TftWidget | null)[]).map((x) => (x ? `${x.id}@${x.slotIndex}` : '-'))

describe('widgetSlotList', () => {
  it('names each slot and marks the selected one', () => {
    const w = mountList('b')
    const rows = w.findAll('[data-slot]')
    expect(rows.map((r) => r.find('.widget-slot__text').text())).toEqual([
      t('device.widgetSource_cpu_temp'),
      `${t('device.widgetSource_gpu_usage')} · ${t('device.widgetStyle_text')}`,
      t('device.widgetStyle_clock'),
      t('device.selectMetric'),
    ])
    expect(rows[1].classes()).toContain('is-selected')
    expect(rows[3].find('[data-drag-handle]').exists()).toBe(false)
    expect(rows[3].find('[data-delete]').attributes('disabled')).toBeDefined()
  })

  it('a click selects the row widget and opens the editor for that slot', async () => {
    const w = mountList()
    await w.findAll('[data-slot]')[2].trigger('click')
    expect(w.emitted('update:selectedWidgetId')).toEqual([['c']])
    const editor = w.findComponent(WidgetEditorModal)
    expect(editor.props()).toMatchObject({ show: true, slotIndex: 2, editing: expect.objectContaining({ id: 'c' }) })
  })

  it('dragging a row onto another moves it and renumbers; the click ending the drop opens nothing', async () => {
    const w = mountList()
    const rows = w.findAll('[data-slot]')
    await rows[0].find('[data-drag-handle]').trigger('pointerdown', { button: 0 })
    await rows[1].trigger('pointerenter')
    await rows[2].trigger('pointerenter')
    expect(rows[2].classes()).toContain('is-drop-target')
    window.dispatchEvent(new Event('pointerup'))
    await rows[2].trigger('click')
    expect(lastSlots(w)).toEqual(['b@0', 'c@1', 'a@2', '-'])
    expect(w.findComponent(WidgetEditorModal).props('show')).toBe(false)
    // the next click is an ordinary one again
    await new Promise((r) => setTimeout(r, 0))
    await rows[2].trigger('click')
    expect(w.findComponent(WidgetEditorModal).props('show')).toBe(true)
  })

  it('delete empties the slot and drops the selection it held', async () => {
    const w = mountList('a')
    await w.findAll('[data-delete]')[0].trigger('click')
    expect(lastSlots(w)).toEqual(['-', 'b@1', 'c@2', '-'])
    expect(w.emitted('update:selectedWidgetId')).toEqual([[null]])
    expect(w.findComponent(WidgetEditorModal).props('show')).toBe(false)
  })

  it('the editor confirmation fills the slot, shown, and selects it', async () => {
    const w = mountList()
    await w.findAll('[data-slot]')[3].trigger('click')
    const editor = w.findComponent(WidgetEditorModal)
    const made = normalizeWidget({ id: 'n', dataSource: 'cpu_fan', style: 'gauge-05', hidden: true }) as TftWidget
    editor.vm.$emit('confirm', made)
    expect(lastSlots(w)).toEqual(['a@0', 'b@1', 'c@2', 'n@3'])
    expect((w.emitted('update:widgetSlots')?.at(-1)?.[0] as TftWidget[])[3].hidden).toBe(false)
    expect(w.emitted('update:selectedWidgetId')?.at(-1)).toEqual(['n'])
  })
})

describe('widgetEditorModal', () => {
  it('a new widget: gauge-01 picked, styles drawn by the widget code; the time hides the styles and stores text', async () => {
    document.body.innerHTML = ''
    const w = mount(WidgetEditorModal, {
      props: { show: true, slotIndex: 1, widgetPositionContext: { width: 640, height: 480 } },
      attachTo: document.body,
    })
    const previews = w.findAllComponents(WidgetStylePreview)
    expect(previews.map((p) => p.props('widgetStyle'))).toEqual(['gauge-01', 'gauge-02', 'gauge-05', 'progress-01', 'progress-02'])
    const active = [...document.querySelectorAll('.widget-editor__style.is-active')].map((b) => b.getAttribute('data-style'))
    expect(active).toEqual(['gauge-01'])
    w.findComponent(CyberSelect).vm.$emit('update:modelValue', 'time')
    await w.vm.$nextTick()
    expect(w.findAllComponents(WidgetStylePreview)).toHaveLength(0)
    expect(w.findAllComponents(WidgetColorField)).toHaveLength(1)
    w.findComponent(CyberModal).vm.$emit('confirm')
    const confirmed = w.emitted('confirm')?.[0]?.[0] as TftWidget
    expect(confirmed).toMatchObject({ dataSource: 'time', style: 'text', slotIndex: 1, x: 0.68, y: 0.28, color: '#ffffff' })
    expect(w.emitted('update:show')).toEqual([[false]])
    w.unmount()
  })
})

describe('widgetColorField', () => {
  it.each([
    [true, '#FF000080', 'rgba(255, 0, 0, 0.5)'],
    [false, '#FF000080', '#ff0000'],
    [false, 'nonsense', '#123456'],
  ])('alpha allowed %s: %s is stored as %s', (allowAlpha, picked, stored) => {
    const w = mount(WidgetColorField, { props: { modelValue: '#ffffff', allowAlpha, fallback: '#123456' } })
    expect(w.findComponent(NColorPicker).props('modes')).toEqual(allowAlpha ? ['hex', 'rgb'] : ['hex'])
    w.findComponent(NColorPicker).vm.$emit('update:value', picked)
    expect(w.emitted('update:modelValue')).toEqual([[stored]])
  })
})
