// What the first render waits for: the font's faces for the language's texts
// and the shell's pictures, each only so long.
import { describe, expect, it, vi } from 'vitest'
import { loadedTexts, loadLocale } from '../i18n'
import { charactersOf, readyForFirstPaint, type FirstPaintDeps } from './firstPaint'

const never = () => new Promise<never>(() => {})

function deps(over: Partial<FirstPaintDeps> = {}) {
  return { loadFont: async () => [], decodePicture: async () => undefined, sleep: vi.fn(never), ...over }
}

describe('first paint', () => {
  it('asks for every weight with the texts and the Latin letters and digits, and decodes each picture', async () => {
    const loadFont = vi.fn<FirstPaintDeps['loadFont']>(async () => [])
    const decodePicture = vi.fn<FirstPaintDeps['decodePicture']>(async () => undefined)
    const d = deps({ loadFont, decodePicture })
    expect(await readyForFirstPaint(d, { texts: ['Plattform für', 'معالج'], pictures: ['a.svg', 'b.svg'] })).toBe('ready')
    expect(loadFont.mock.calls.map(([font]) => font)).toEqual(['400 16px Nunito', '700 16px Nunito', '800 16px Nunito'])
    const text = loadFont.mock.calls[0][1]
    for (const ch of ['ü', 'م', '0', '9', '%', 'Z', ' ']) expect(text).toContain(ch)
    expect(decodePicture.mock.calls).toEqual([['a.svg'], ['b.svg']])
  })

  it.each([
    ['a face that fails to load', { loadFont: vi.fn(() => Promise.reject(new Error('bad font'))) }, 'incomplete'],
    [
      'a picture that throws at once',
      {
        decodePicture: vi.fn(() => {
          throw new Error('EncodingError')
        }),
      },
      'incomplete',
    ],
    ['a face that never comes', { loadFont: vi.fn(never) }, 'late'],
    ['a picture that never decodes', { decodePicture: vi.fn(never) }, 'late'],
  ])('never rejects: %s gives %s', async (_, over, outcome) => {
    const d = deps({ ...over, sleep: vi.fn(outcome === 'late' ? async () => {} : never) })
    expect(await readyForFirstPaint(d, { texts: [], pictures: ['a.svg'] }, 1234)).toBe(outcome)
    expect(d.sleep).toHaveBeenCalledWith(1234)
  })

  it('takes each character once, whole, with the Latin letters and digits always in', () => {
    const chars = charactersOf(['aab', '𠀀𠀀', '设置'])
    expect([...chars].filter((c) => c === 'a')).toHaveLength(1)
    expect([...chars].filter((c) => c === '𠀀')).toHaveLength(1)
    expect(chars).toContain('设')
    expect(chars).toContain('~')
  })

  it('the texts of the language in use come with English, which fills their gaps', async () => {
    expect(await loadLocale('de-De')).toBe(true)
    const chars = charactersOf(loadedTexts())
    expect(chars).toContain('ü')
    expect(loadedTexts()).toEqual(expect.arrayContaining(['Hardware-Monitor', 'Hardware Monitor']))
  })
})
