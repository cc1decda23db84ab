// The stored language before the first render, through the real translation
// layer and its tables.
import { describe, expect, it } from 'vitest'
import { currentKitLocale, getLocale, loadLocale } from '.'
import { startLocale } from './startLocale'

const never = () => new Promise<void>(() => {})

describe('start language', () => {
  it.each([
    ['an unknown code', () => Promise.resolve('EN')],
    ['no value', () => Promise.resolve(null)],
    ['a failing read', () => Promise.reject('config.json: Permission denied (os error 13)')],
  ])('keeps zh-Hans on %s', async (_, read) => {
    expect(await startLocale({ read, load: loadLocale, sleep: never })).toBe('kept')
    expect(getLocale()).toBe('zh-Hans')
  })

  it('applies a stored right-to-left language with the kit in right to left', async () => {
    expect(await startLocale({ read: async () => 'ar-Sa', load: loadLocale, sleep: never })).toBe('applied')
    expect(getLocale()).toBe('ar-Sa')
    expect(currentKitLocale.value.rtl?.length).toBeGreaterThan(0)
  })

  it('stops waiting at the limit and applies the answer when it comes', async () => {
    let answer!: (code: string) => void
    const read = () => new Promise<string>((r) => (answer = r))
    const waited: number[] = []
    const sleep = async (ms: number) => void waited.push(ms)
    expect(await startLocale({ read, load: loadLocale, sleep }, 1234)).toBe('late')
    expect(waited).toEqual([1234])
    expect(getLocale()).toBe('ar-Sa')
    answer('de-De')
    await expect.poll(getLocale).toBe('de-De')
    expect(currentKitLocale.value.rtl).toBeUndefined()
  })
})
