import { describe, expect, it } from 'vitest'
import { buildHidBrightnessPacket, buildHidSensorPacket, type CpuReadings } from './hidPackets'

const cpu = (temperature: number, usage: number, power: number, fan: number): CpuReadings => ({
  temperature,
  usage,
  power,
  fan,
})

describe('HID display packets', () => {
  it.each([
    ['0x4707 usual readings', 0x4707, cpu(52, 37, 65, 1500), [1, 1, 52, 37, 65, 5, 220]],
    ['0x4710 usual readings', 0x4710, cpu(52, 37, 65, 1500), [1, 1, 52, 5, 220]],
    ['0x4712 usual readings', 0x4712, cpu(52, 37, 65, 1500), [1, 1, 52, 37, 0, 65, 5, 220]],
    ['0x4712 power over 255 W uses both bytes', 0x4712, cpu(90, 100, 300, 0), [1, 1, 90, 100, 1, 44, 0, 0]],
    // Fields that cannot hold the reading are saturated, never sent out of range.
    ['0x4707 power over 255 W', 0x4707, cpu(95, 100, 300, 2000), [1, 1, 95, 100, 255, 7, 208]],
    ['0x4707 fan over 65535 rpm', 0x4707, cpu(40, 10, 20, 70000), [1, 1, 40, 10, 20, 255, 255]],
    ['0x4710 negative and missing readings', 0x4710, cpu(-5, Number.NaN, 0, -1), [1, 1, 0, 0, 0]],
    ['0x4707 fractions are truncated', 0x4707, cpu(52.9, 37.2, 255.7, 1500.9), [1, 1, 52, 37, 255, 5, 220]],
  ])('%s', (_name, pid, readings, bytes) => {
    const packet = buildHidSensorPacket(pid, readings)
    expect(packet).toEqual(bytes)
    expect(packet!.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true)
  })

  it('the controller and unknown products take no sensor packet', () => {
    expect(buildHidSensorPacket(0x470a, cpu(50, 50, 50, 1000))).toBeNull()
    expect(buildHidSensorPacket(0x1234, cpu(50, 50, 50, 1000))).toBeNull()
  })

  it.each([
    [0, [1, 4, 0]],
    [4, [1, 4, 4]],
    [9, [1, 4, 4]],
    [-1, [1, 4, 0]],
  ])('brightness level %d', (level, bytes) => {
    expect(buildHidBrightnessPacket(level)).toEqual(bytes)
  })
})
