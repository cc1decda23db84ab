import { describe, expect, it } from 'vitest'
import { ON_TOP_NOTE_KEYS, onTopNoteKey } from './onTopNote'

describe('onTopNoteKey', () => {
  it.each([
    ['GNOME: Alt+Space', () => Promise.resolve({ desktop: 'gnome' }), ON_TOP_NOTE_KEYS.gnome],
    ['KDE Plasma: Alt+F3', () => Promise.resolve({ desktop: 'kde' }), ON_TOP_NOTE_KEYS.kde],
    ['another desktop: the window menu without a key', () => Promise.resolve({ desktop: 'other' }), ON_TOP_NOTE_KEYS.other],
    ['a desktop this page does not know', () => Promise.resolve({ desktop: 'sway' }), ON_TOP_NOTE_KEYS.other],
    ['an older back end: plain true was GNOME', () => Promise.resolve(true), ON_TOP_NOTE_KEYS.gnome],
    ['the window decides', () => Promise.resolve(false), null],
    ['an older back end without the question', () => Promise.reject(new Error('unknown command')), null],
    ['an answer that is not a boolean', () => Promise.resolve('true'), null],
    ['no answer value', () => Promise.resolve(undefined), null],
    ['null', () => Promise.resolve(null), null],
    ['an object without a desktop name', () => Promise.resolve({}), null],
    ['a desktop name that is not a text', () => Promise.resolve({ desktop: 1 }), null],
  ])('%s', async (_name, ask, want) => {
    expect(await onTopNoteKey(ask)).toBe(want)
  })
})
