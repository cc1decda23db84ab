// Geometry of the ring and dashboard gauges: a circle stroke drawn as a dash
// whose length is the filled share of the usable arc.

/** A value as a share of 100, limited to 0..1; anything not a finite number is 0. */
export function fillFraction(value: number, max = 100): number {
  if (!Number.isFinite(value) || max <= 0) return 0
  return Math.min(1, Math.max(0, value / max))
}

export interface GaugeArc {
  /** Radius of the stroke's centre line. */
  radius: number
  circumference: number
  /** Length of the rail: the whole circle less the gap. */
  railLength: number
  /** Length of the filled part of the rail. */
  fillLength: number
  /** Rotation (degrees, clockwise from 3 o'clock) where the rail starts. */
  startAngle: number
}

/**
 * A gauge of `size` px with a `stroke` px line. A gap of 0 is a full ring that
 * starts at 12 o'clock; a gap of g degrees leaves the bottom open, centred.
 */
export function gaugeArc(size: number, stroke: number, fraction: number, gapDegrees = 0): GaugeArc {
  const radius = (size - stroke) / 2
  const circumference = 2 * Math.PI * radius
  const gap = Math.min(Math.max(gapDegrees, 0), 359)
  const railLength = (circumference * (360 - gap)) / 360
  return {
    radius,
    circumference,
    railLength,
    fillLength: railLength * fillFraction(fraction * 100),
    startAngle: gap === 0 ? -90 : 90 + gap / 2,
  }
}
