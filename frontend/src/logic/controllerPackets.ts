// Commands of the lighting and fan controller (0x470A). Byte 0 is the report
// id; colours go as R, G, B triples in list order.
import { colourBytes } from './lightColour'

export const CTRL_REPORT_ID = 1
export const CTRL_SELF_CHECK = 1
export const CTRL_BASE_EFFECT = 0
export const CTRL_PORT_EFFECT = 2
export const CTRL_MERGED_EFFECT = 3
export const CTRL_EXTERNAL_LIGHTING = 16
export const CTRL_FAN_GEAR = 21
export const CTRL_LED_COLOURS = 33
/** The fan gear that follows the external speed signal. */
export const FAN_GEAR_EXTERNAL = 4
export const CTRL_PORT_COUNT = 10
const ALL_PORTS = 170

/** Colour bytes per LED colour command: 19 colours. */
export const LED_CHUNK_BYTES = 57
export const PORT_REPORT_SIZE = 64
export const PORT_REPORT_TIMEOUT_MS = 1000

export interface EffectFields {
  mode: number
  brightness: number
  speed: number
  direction: boolean
  custList: readonly string[]
}

// The back end refuses a byte list holding anything outside 0..255.
function byte(v: number): number {
  const n = Math.trunc(v)
  return Number.isFinite(n) ? Math.min(255, Math.max(0, n)) : 0
}

function colourTriples(list: readonly string[]): number[] {
  const out: number[] = []
  for (const c of list) out.push(...colourBytes(c))
  return out
}

function effect(cmd: number, target: number, f: EffectFields, speed: number): number[] {
  return [
    CTRL_REPORT_ID,
    cmd,
    target,
    byte(f.mode),
    byte(f.brightness),
    byte(speed),
    f.direction ? 1 : 0,
    ...colourTriples(f.custList),
  ]
}

export const selfCheckPacket = (): number[] => [CTRL_REPORT_ID, CTRL_SELF_CHECK, 1]

/** The base effect; the slider's speed (3 to 100) goes as a level 0 to 10. */
export const baseEffectPacket = (f: EffectFields): number[] =>
  effect(CTRL_BASE_EFFECT, ALL_PORTS, f, Math.floor(f.speed / 10))

export const portEffectPacket = (port: number, f: EffectFields): number[] =>
  effect(CTRL_PORT_EFFECT, port, f, f.speed)

export const mergedEffectPacket = (f: EffectFields): number[] => effect(CTRL_MERGED_EFFECT, ALL_PORTS, f, f.speed)

export const externalLightingPacket = (follow: boolean): number[] => [
  CTRL_REPORT_ID,
  CTRL_EXTERNAL_LIGHTING,
  follow ? 1 : 0,
]

/** Gear 0 to 3 for gears 1 to 4; 4 follows the external speed signal. */
export const fanGearPacket = (gear: number): number[] => [CTRL_REPORT_ID, CTRL_FAN_GEAR, byte(gear)]

/**
 * The LED colour commands of one port (index 0 to 9) for its colour bytes:
 * chunks of at most 57 bytes, each carrying its index, the chunk count and
 * its byte count. No bytes, no commands.
 */
export function ledColourPackets(port: number, bytes: ArrayLike<number>): number[][] {
  const count = Math.ceil(bytes.length / LED_CHUNK_BYTES)
  const out: number[][] = []
  for (let i = 0; i < count; i++) {
    const start = i * LED_CHUNK_BYTES
    const end = Math.min(bytes.length, start + LED_CHUNK_BYTES)
    const packet = [CTRL_REPORT_ID, CTRL_LED_COLOURS, port + 1, i, count, end - start]
    for (let j = start; j < end; j++) packet.push(bytes[j])
    out.push(packet)
  }
  return out
}

/** LED counts of ports 1 to 10 from the port report, or null when it is too short. */
export function parsePortReport(report: unknown): number[] | null {
  if (!Array.isArray(report) && !(report instanceof Uint8Array)) return null
  if (report.length < 12) return null
  return Array.from(report).slice(2, 12).map((v) => Number(v))
}
