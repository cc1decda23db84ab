import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSteppedTween } from './steppedTween'

describe('stepped tween', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows the first value at once and moves to later ones in four steps over 400 ms', async () => {
    const seen: number[] = []
    const tween = createSteppedTween((v) => seen.push(v))
    tween.set(10)
    tween.set(50)
    expect(seen).toEqual([10, 20])
    await vi.advanceTimersByTimeAsync(400)
    expect(seen).toEqual([10, 20, 30, 40, 50])
    tween.set(50)
    tween.set(50.01)
    expect(seen).toEqual([10, 20, 30, 40, 50, 50, 50.01])
  })

  it('a new target mid-way starts from where it is', async () => {
    const seen: number[] = []
    const tween = createSteppedTween((v) => seen.push(v))
    tween.set(0)
    tween.set(100)
    await vi.advanceTimersByTimeAsync(100)
    tween.set(0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(seen).toEqual([0, 25, 50, 37.5, 25, 12.5, 0])
    tween.stop()
  })
})
