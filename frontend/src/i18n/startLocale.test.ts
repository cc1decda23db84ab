// The stored language before the first render, through the real translation
// layer and its tables.
import { describe, expect, it, vi } from 'vitest'
import { currentKitLocale, getLocale, loadLocale } from '.'
import { startLocale } from './startLocale'

const never = () => new Promise<void>(() => {})
const deps = (read: () => Promise<unknown>) => ({ read, current: getLocale, load: vi.fn(loadLocale), sleep: never })

describe('start language', () => {
  it.each([
    ['an unknown code', () => Promise.resolve('EN'), 'kept'],
    ['no value', () => Promise.resolve(null), 'kept'],
    ['a failing read', () => Promise.reject('config.json: Permission denied (os error 13)'), 'kept'],
    ['the start language, loading nothing more', () => Promise.resolve('zh-Hans'), 'applied'],
  ])('keeps zh-Hans on %s', async (_, read, outcome) => {
    const d = deps(read)
    expect(await startLocale(d)).toBe(outcome)
    expect(getLocale()).toBe('zh-Hans')
    if (outcome === 'applied') expect(d.load).not.toHaveBeenCalled()
  })

  it('applies a stored right-to-left language with the kit in right to left', async () => {
    expect(await startLocale(deps(async () => 'ar-Sa'))).toBe('applied')
    expect(getLocale()).toBe('ar-Sa')
    expect(currentKitLocale.value.rtl?.length).toBeGreaterThan(0)
  })

  it('stops waiting at the limit and applies the answer when it comes', async () => {
    let answer!: (code: string) => void
    const waited: number[] = []
    const d = {
      ...deps(() => new Promise<string>((r) => (answer = r))),
      sleep: async (ms: number) => void waited.push(ms),
    }
    expect(await startLocale(d, 1234)).toBe('late')
    expect(waited).toEqual([1234])
    expect(getLocale()).toBe('ar-Sa')
    answer('de-De')
    await expect.poll(getLocale).toBe('de-De')
    expect(currentKitLocale.value.rtl).toBeUndefined()
  })
})
