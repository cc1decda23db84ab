import { describe, expect, it } from 'vitest'
import {
  baseEffectPacket,
  externalLightingPacket,
  fanGearPacket,
  ledColourPackets,
  mergedEffectPacket,
  parsePortReport,
  portEffectPacket,
  selfCheckPacket,
} from './controllerPackets'

const FOUR = ['#ff0000', '#00FF00', '#0000FF', '#FFFF00']

describe('controller commands', () => {
  it.each([
    ['self-check', selfCheckPacket(), [1, 1, 1]],
    [
      'base effect 5, brightness 80, speed 57 (level 5), direction on, four colours',
      baseEffectPacket({ mode: 5, brightness: 80, speed: 57, direction: true, custList: FOUR }),
      [1, 0, 170, 5, 80, 5, 1, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0],
    ],
    [
      'base speed 3 and 100 are levels 0 and 10',
      [
        baseEffectPacket({ mode: 0, brightness: 5, speed: 3, direction: false, custList: [] })[5],
        baseEffectPacket({ mode: 0, brightness: 5, speed: 100, direction: false, custList: [] })[5],
      ],
      [0, 10],
    ],
    [
      'port 3 (index 2), effect 0: no colour bytes, the slider speed itself',
      portEffectPacket(2, { mode: 0, brightness: 64, speed: 57, direction: false, custList: [] }),
      [1, 2, 2, 0, 64, 57, 0],
    ],
    [
      'merged effect 10 with two colours',
      mergedEffectPacket({ mode: 10, brightness: 100, speed: 3, direction: true, custList: ['#FF0000', '#00FF00'] }),
      [1, 3, 170, 10, 100, 3, 1, 255, 0, 0, 0, 255, 0],
    ],
    ['follow the external lighting', externalLightingPacket(true), [1, 16, 1]],
    ['own effects', externalLightingPacket(false), [1, 16, 0]],
    ['fan gear 2', fanGearPacket(1), [1, 21, 1]],
    ['fan follows the external speed', fanGearPacket(4), [1, 21, 4]],
  ])('%s', (_name, packet, bytes) => {
    expect(packet).toEqual(bytes)
  })

  it('colours of any CSS form become bytes; unreadable ones black', () => {
    const p = portEffectPacket(0, { mode: 3, brightness: 50, speed: 50, direction: false, custList: ['#abc', 'rgb(1, 2, 3)', 'nonsense'] })
    expect(p.slice(7)).toEqual([0xaa, 0xbb, 0xcc, 1, 2, 3, 0, 0, 0])
  })

  it('6 LEDs: three colours, one command of 9 bytes', () => {
    const bytes = Array.from({ length: 9 }, (_, i) => i + 1)
    expect(ledColourPackets(0, bytes)).toEqual([[1, 33, 1, 0, 1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9]])
  })

  it('100 LEDs: 50 colours in three chunks of 57, 57 and 36 bytes', () => {
    const bytes = Array.from({ length: 150 }, (_, i) => i)
    const packets = ledColourPackets(4, bytes)
    expect(packets.map((p) => p.slice(0, 6))).toEqual([
      [1, 33, 5, 0, 3, 57],
      [1, 33, 5, 1, 3, 57],
      [1, 33, 5, 2, 3, 36],
    ])
    expect(packets.flatMap((p) => p.slice(6))).toEqual(bytes)
    expect(ledColourPackets(0, [])).toEqual([])
    // 57 bytes exactly still fit one command.
    expect(ledColourPackets(9, new Uint8Array(57)).map((p) => p.slice(0, 6))).toEqual([[1, 33, 10, 0, 1, 57]])
  })

  it.each([
    ['a full report', [1, 0, 30, 0, 6, 0, 0, 0, 0, 0, 0, 12, 99], [30, 0, 6, 0, 0, 0, 0, 0, 0, 12]],
    ['exactly 12 bytes', [0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ['too short', [1, 0, 30], null],
    ['nothing came', [], null],
    ['not a list', 'x', null],
  ])('port report: %s', (_name, report, counts) => {
    expect(parsePortReport(report)).toEqual(counts)
  })
})
