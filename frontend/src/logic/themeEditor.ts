// The theme editor's working state: what it takes from the theme being edited
// (or a newly imported medium), how replacing the background renames a theme
// that still carried its default name, and what a save stores.
import { IDENTITY_CROP, isIdentityCrop, normalizeCrop, type ThemeCrop } from './crop'
import { THEME_NAME_MAX } from './themeFiles'
import { placeWidgetsInSlots, type TftWidget, type WidgetSlots } from './widgets'

/** A theme as the page hands it to the editor. */
export interface ThemeEditorDraft {
  id?: string
  fileName: string
  name?: string
  crop?: unknown
  custom?: boolean
  /** A medium just imported, not in the list yet. */
  isNew?: boolean
  mediaExt?: string
  widgets?: readonly unknown[]
}

export interface ThemeEditorState {
  id: string
  fileName: string
  custom: boolean
  isNew: boolean
  mediaExt: string
  name: string
  crop: ThemeCrop
  slots: WidgetSlots
  selectedId: string | null
}

/** What a save stores: only a name the user gave and a crop that changes something. */
export interface ThemeEditorEntry {
  id: string
  fileName: string
  custom: boolean
  widgets: TftWidget[]
  mediaExt?: string
  name?: string
  crop?: ThemeCrop
}

/** The name a theme shows when it has none of its own (the list's display name without a name). */
export type DefaultThemeName = (fileName: string, custom: boolean) => string

export function openThemeEditor(draft: ThemeEditorDraft, defaultName: DefaultThemeName): ThemeEditorState {
  const custom = draft.custom === true
  const name = typeof draft.name === 'string' ? draft.name.trim() : ''
  return {
    id: draft.id ?? '',
    fileName: draft.fileName,
    custom,
    isNew: draft.isNew === true,
    mediaExt: draft.mediaExt ?? '',
    name: [...(name || defaultName(draft.fileName, custom))].slice(0, THEME_NAME_MAX).join(''),
    crop: normalizeCrop(draft.crop),
    slots: placeWidgetsInSlots(draft.widgets ?? []),
    selectedId: null,
  }
}

/**
 * A new medium in place of the old one: it counts as the user's own, its kind
 * is learnt anew, and a name that was only the old default follows the file.
 */
export function replaceThemeBackground(
  state: ThemeEditorState,
  draft: ThemeEditorDraft,
  fileName: string,
  defaultName: DefaultThemeName,
): ThemeEditorState {
  const name = state.name.trim()
  const keepName = name !== '' && name !== defaultName(draft.fileName, draft.custom === true)
  return {
    ...state,
    fileName,
    custom: true,
    mediaExt: '',
    name: keepName ? state.name : defaultName(fileName, true),
  }
}

/** The entry to store, or null without a medium. */
export function saveThemeEditor(
  state: ThemeEditorState,
  draft: ThemeEditorDraft,
  defaultName: DefaultThemeName,
  newId: () => string,
): ThemeEditorEntry | null {
  const fileName = state.fileName.trim()
  if (fileName === '') return null
  const entry: ThemeEditorEntry = {
    id: state.id || newId(),
    fileName,
    custom: state.custom,
    widgets: state.slots.flatMap((w, slotIndex) => (w ? [{ ...w, slotIndex }] : [])),
  }
  const ext = state.mediaExt.trim().toLowerCase() || draft.mediaExt?.trim().toLowerCase() || ''
  if (ext) entry.mediaExt = ext
  const name = state.name.trim()
  if (name !== '' && name !== defaultName(fileName, state.custom)) entry.name = name
  const crop = normalizeCrop(state.crop)
  if (!isIdentityCrop(crop)) entry.crop = crop
  return entry
}

/** The crop dialog works on a copy; reset goes back to the identity, cancel drops the copy. */
export const identityCrop = (): ThemeCrop => ({ ...IDENTITY_CROP })
