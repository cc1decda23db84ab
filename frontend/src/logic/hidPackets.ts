// Packets of the maker's HID digital displays: the CPU readings each display
// shows, in its own layout, and the brightness level of the 0x4710 display.
// Byte 0 is the report id (1), byte 1 the command.

export const HID_VENDOR_ID = 0xf799
export const HID_PID_DISPLAY_A = 0x4707
export const HID_PID_DISPLAY_B = 0x4710
export const HID_PID_CONTROLLER = 0x470a
export const HID_PID_DISPLAY_C = 0x4712

export const HID_REPORT_ID = 1
export const HID_CMD_SENSORS = 1
export const HID_CMD_BRIGHTNESS = 4
export const HID_BRIGHTNESS_MAX = 4

export interface CpuReadings {
  temperature: number
  usage: number
  power: number
  fan: number
}

// The back end refuses a byte list holding anything outside 0..255, so a
// reading that does not fit its field is saturated rather than sent as is.
function saturate(value: number, max: number): number {
  const whole = Math.trunc(value)
  if (!Number.isFinite(whole) || whole <= 0) return 0
  return whole > max ? max : whole
}

/** One-byte field. */
export function u8(value: number): number {
  return saturate(value, 255)
}

/** Two-byte field, high byte first. */
export function u16be(value: number): [number, number] {
  const v = saturate(value, 0xffff)
  return [v >> 8, v & 0xff]
}

/** The sensor packet of a display, or null for a product that takes none. */
export function buildHidSensorPacket(productId: number, cpu: CpuReadings): number[] | null {
  const head = [HID_REPORT_ID, HID_CMD_SENSORS]
  switch (productId) {
    case HID_PID_DISPLAY_A:
      return [...head, u8(cpu.temperature), u8(cpu.usage), u8(cpu.power), ...u16be(cpu.fan)]
    case HID_PID_DISPLAY_B:
      return [...head, u8(cpu.temperature), ...u16be(cpu.fan)]
    case HID_PID_DISPLAY_C:
      return [...head, u8(cpu.temperature), u8(cpu.usage), ...u16be(cpu.power), ...u16be(cpu.fan)]
    default:
      return null
  }
}

/** Brightness of the 0x4710 display: 0 (off) to 4. */
export function buildHidBrightnessPacket(level: number): number[] {
  return [HID_REPORT_ID, HID_CMD_BRIGHTNESS, saturate(level, HID_BRIGHTNESS_MAX)]
}

/** The level a brightness packet sets, or null for any other packet. */
export function hidBrightnessLevelOf(packet: ArrayLike<number>): number | null {
  if (packet.length !== 3 || packet[0] !== HID_REPORT_ID || packet[1] !== HID_CMD_BRIGHTNESS) return null
  return packet[2] <= HID_BRIGHTNESS_MAX ? packet[2] : null
}
