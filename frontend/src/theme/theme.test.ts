import { describe, expect, it } from 'vitest'
import { applyCardOpacity, applyThemeMode, clampCardOpacity, readStoredThemeMode } from './themeMode'

const storage = (text: string | null) => ({ getItem: () => text })

describe('stored theme mode', () => {
  it.each([
    [null, 'dark'],
    ['not json', 'dark'],
    ['null', 'dark'],
    ['{"themeMode":"light"}', 'light'],
    ['{"themeMode":"Light"}', 'dark'],
    ['{"themeMode":"dark"}', 'dark'],
    ['{}', 'dark'],
  ])('%s reads as %s', (text, mode) => {
    expect(readStoredThemeMode(storage(text))).toBe(mode)
  })

  it('a storage that throws reads as dark', () => {
    expect(readStoredThemeMode({ getItem: () => { throw new Error('denied') } })).toBe('dark')
  })
})

describe('card opacity', () => {
  it.each([
    [5, 10],
    [150, 100],
    [33.6, 34],
    [10, 10],
    [100, 100],
    [-Infinity, 50],
    [NaN, 50],
    ['60', 50],
    [null, 50],
    [undefined, 50],
  ])('%s clamps to %s', (value, expected) => {
    expect(clampCardOpacity(value)).toBe(expected)
  })
})

describe('applying to the document', () => {
  it('sets the theme attribute, the colour scheme and the opacity variable', () => {
    const attrs: Record<string, string> = {}
    const style: Record<string, string> = {}
    const root = {
      setAttribute: (k: string, v: string) => void (attrs[k] = v),
      style: { setProperty: (k: string, v: string | null) => void (style[k] = String(v)) },
    }
    applyThemeMode('light', root)
    applyCardOpacity(34, root)
    expect(attrs).toEqual({ 'data-theme': 'light' })
    expect(style).toEqual({ 'color-scheme': 'light', '--hy-card-opacity': '34' })
  })
})
