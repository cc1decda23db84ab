import { describe, expect, it } from 'vitest'
import { fillFraction, gaugeArc } from './gauge'

describe('gauges', () => {
  it.each([
    [61, 0.61],
    [120, 1],
    [-5, 0],
    [Number.NaN, 0],
    [100, 1],
  ])('a value of %s fills %s of the rail', (value, share) => {
    expect(fillFraction(value)).toBeCloseTo(share)
  })

  it('draws a full ring from the top and an open gauge around a centred bottom gap', () => {
    const ring = gaugeArc(200, 8, 0.5)
    expect(ring.radius).toBe(96)
    expect(ring.railLength).toBeCloseTo(ring.circumference)
    expect(ring.fillLength).toBeCloseTo(ring.circumference / 2)
    expect(ring.startAngle).toBe(-90)
    const open = gaugeArc(167, 8, 1, 90)
    expect(open.railLength).toBeCloseTo(open.circumference * 0.75)
    expect(open.fillLength).toBeCloseTo(open.railLength)
    // the rail starts at 7:30 and ends at 4:30, leaving the bottom open
    expect(open.startAngle).toBe(135)
  })
})
