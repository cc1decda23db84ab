import { describe, expect, it } from 'vitest'
import { createCaptureCache } from './captureCache'

describe('captureCache', () => {
  it.each([
    ['same key, nothing drawn', (c: ReturnType<typeof createCaptureCache<string>>) => c, 'k', 'bytes'],
    ['another key (rotation, quality or size)', (c: ReturnType<typeof createCaptureCache<string>>) => c, 'other', null],
    [
      'drawn since',
      (c: ReturnType<typeof createCaptureCache<string>>) => {
        c.invalidate()
        return c
      },
      'k',
      null,
    ],
  ])('%s', (_name, after, key, want) => {
    const c = createCaptureCache<string>()
    c.set('k', 'bytes', c.drawn())
    expect(after(c).get(key)).toBe(want)
  })

  it('tells of every draw', () => {
    let heard = 0
    const c = createCaptureCache<string>(() => heard++)
    c.set('k', 'bytes', c.drawn())
    c.invalidate()
    c.invalidate()
    expect(heard).toBe(2)
    expect(c.get('k')).toBeNull()
  })

  it('keeps nothing when a draw came while the frame was being encoded', () => {
    const c = createCaptureCache<string>()
    const start = c.drawn()
    c.invalidate()
    c.set('k', 'stale', start)
    expect(c.get('k')).toBeNull()
    c.set('k', 'fresh', c.drawn())
    expect(c.get('k')).toBe('fresh')
  })
})
