import { describe, expect, it } from 'vitest'
import { fitPreview } from './previewFit'

describe('preview fitting', () => {
  it.each([
    [{ width: 640, height: 480 }, { width: 800, height: 800 }, { width: 800, height: 600 }],
    [{ width: 480, height: 800 }, { width: 800, height: 500 }, { width: 300, height: 500 }],
    [{ width: 640, height: 480 }, { width: 333.7, height: 1000 }, { width: 333, height: 249 }],
    [{ width: 640, height: 480 }, { width: 0, height: -5 }, { width: 1, height: 1 }],
  ])('%j in %j is %j', (screen, avail, expected) => {
    expect(fitPreview(screen, avail)).toEqual(expected)
  })
})
