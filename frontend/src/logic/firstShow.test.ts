import { describe, expect, it } from 'vitest'
import { createFirstShow } from './firstShow'

// A first show whose paints run when the test says so.
function fixture() {
  const paints: Array<() => void> = []
  let signals = 0
  const show = createFirstShow({ afterPaint: (fn) => paints.push(fn), signal: () => signals++ })
  const paint = () => paints.splice(0).forEach((fn) => fn())
  return { show, paint, signals: () => signals, pending: () => paints.length }
}

describe('first show', () => {
  it.each([
    ['ready alone', (f: ReturnType<typeof fixture>) => f.show.ready(), 1],
    ['a hold never let go of', (f: ReturnType<typeof fixture>) => (f.show.hold(), f.show.ready()), 0],
    ['holds let go of before ready', (f: ReturnType<typeof fixture>) => (f.show.hold()(), f.show.hold()(), f.show.ready()), 1],
    ['holds let go of without ready', (f: ReturnType<typeof fixture>) => f.show.hold()(), 0],
    [
      'one of two holds let go of twice',
      (f: ReturnType<typeof fixture>) => {
        const a = f.show.hold()
        f.show.hold()
        f.show.ready()
        a()
        a()
      },
      0,
    ],
  ])('%s: told %i times after a paint', (_, steps, told) => {
    const f = fixture()
    steps(f)
    expect(f.signals()).toBe(0)
    f.paint()
    expect(f.signals()).toBe(told)
  })

  it('waits for a hold taken while the paint was on its way, and tells once', () => {
    const f = fixture()
    const list = f.show.hold()
    f.show.ready()
    list()
    // The device page mounts what the list let go of before the paint.
    const preview = f.show.hold()
    f.paint()
    expect(f.signals()).toBe(0)
    preview()
    expect(f.pending()).toBe(1)
    f.paint()
    expect(f.signals()).toBe(1)
    expect(f.show.done).toBe(true)
    // After that, holds and readiness change nothing.
    f.show.hold()
    f.show.ready()
    f.show.hold()()
    f.paint()
    expect(f.signals()).toBe(1)
  })
})
