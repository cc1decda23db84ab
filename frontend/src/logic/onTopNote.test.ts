import { describe, expect, it } from 'vitest'
import { ON_TOP_NOTE_KEY, onTopNoteKey } from './onTopNote'

describe('onTopNoteKey', () => {
  it.each([
    ['the desktop decides', () => Promise.resolve(true), ON_TOP_NOTE_KEY],
    ['the window decides', () => Promise.resolve(false), null],
    ['an older back end without the question', () => Promise.reject(new Error('unknown command')), null],
    ['an answer that is not a boolean', () => Promise.resolve('true'), null],
    ['no answer value', () => Promise.resolve(undefined), null],
  ])('%s', async (_name, ask, want) => {
    expect(await onTopNoteKey(ask)).toBe(want)
  })
})
