// The theme editor's working state: opening, replacing the background, saving.
import { describe, expect, it } from 'vitest'
import { openThemeEditor, replaceThemeBackground, saveThemeEditor, type ThemeEditorDraft } from './themeEditor'
import { putWidgetInSlot } from './widgets'

// As the list names a theme without a name of its own.
const defaultName = (fileName: string, custom: boolean) => (custom || fileName.startsWith('user-') ? 'Custom theme' : fileName)
const newId = () => 'new-id'
const gauge = (id: string, slotIndex?: number) => ({ id, dataSource: 'cpu_temp', style: 'gauge-01', x: 0.5, y: 0.5, slotIndex })

describe('theme editor', () => {
  it('opens on the draft: trimmed name or the default one, normalised crop, widgets in their slots', () => {
    const s = openThemeEditor(
      { id: 't1', fileName: 'a.png', name: '  Mine ', crop: { scale: 9, offsetX: 0.5 }, widgets: [gauge('w1', 2), gauge('w2')] },
      defaultName,
    )
    expect(s).toMatchObject({ id: 't1', name: 'Mine', crop: { scale: 3, offsetX: 0.5, offsetY: 0 }, isNew: false, selectedId: null })
    expect(s.slots.map((w) => w?.id ?? null)).toEqual([null, null, 'w1', 'w2'])
    expect(openThemeEditor({ fileName: 'user-1.gif', isNew: true }, defaultName)).toMatchObject({ name: 'Custom theme', isNew: true, id: '' })
  })

  const save = (draft: ThemeEditorDraft, edit: (s: ReturnType<typeof openThemeEditor>) => void = () => undefined) => {
    const s = openThemeEditor(draft, defaultName)
    edit(s)
    return saveThemeEditor(s, draft, defaultName, newId)
  }

  it.each([
    ['the placeholder name and the identity crop store neither', {}, (_: never) => undefined, { name: undefined, crop: undefined }],
    ['a changed name is stored trimmed', {}, (s: { name: string }) => (s.name = ' Desk  '), { name: 'Desk' }],
    ['a cleared name stores none', { name: 'Old' }, (s: { name: string }) => (s.name = ''), { name: undefined }],
    [
      'a crop that changes something is stored',
      {},
      (s: { crop: object }) => (s.crop = { scale: 1.5, offsetX: 0, offsetY: -1 }),
      { crop: { scale: 1.5, offsetX: 0, offsetY: -1 } },
    ],
    ['a new theme gets a new id', { id: undefined }, (_: never) => undefined, { id: 'new-id' }],
  ])('save: %s', (_, draft, edit, expected) => {
    const entry = save({ id: 't1', fileName: 'a.png', ...draft }, edit as never)
    for (const [k, v] of Object.entries(expected)) {
      if (v === undefined) expect(entry).not.toHaveProperty(k)
      else expect(entry).toHaveProperty(k, v)
    }
  })

  it('saves the filled slots in slot order, numbered by slot; nothing without a file', () => {
    const entry = save({ id: 't1', fileName: 'a.png', widgets: [gauge('w1', 3), gauge('w2', 1)] }, (s) => {
      s.slots = putWidgetInSlot(s.slots, 0, { ...s.slots[3]!, id: 'w3' })
    })
    expect(entry!.widgets.map((w) => [w.id, w.slotIndex])).toEqual([['w3', 0], ['w2', 1], ['w1', 3]])
    expect(save({ id: 't1', fileName: ' ' })).toBeNull()
  })

  it('keeps the media kind of a pack theme, lower-cased', () => {
    expect(save({ id: 't1', fileName: 'user-1.qz', mediaExt: ' MP4 ' })!.mediaExt).toBe('mp4')
  })

  it('replacing the background: a default name follows the new file, a name of the user stays', () => {
    const draft = { id: 't1', fileName: '640x480px01.mp4' }
    const s = openThemeEditor(draft, defaultName)
    expect(s.name).toBe('640x480px01.mp4')
    const replaced = replaceThemeBackground(s, draft, 'user-9.png', defaultName)
    expect(replaced).toMatchObject({ fileName: 'user-9.png', custom: true, mediaExt: '', name: 'Custom theme' })
    expect(saveThemeEditor(replaced, draft, defaultName, newId)).not.toHaveProperty('name')
    const named = replaceThemeBackground({ ...s, name: 'Mine' }, draft, 'user-9.png', defaultName)
    expect(named.name).toBe('Mine')
    expect(replaceThemeBackground({ ...s, name: '' }, draft, 'user-9.png', defaultName).name).toBe('Custom theme')
  })
})
