// The HID device manager: which of the maker's HID devices are connected,
// kept in step with what the back end lists, and the sensor packets every
// connected display gets after each hardware poll.
import * as devicesApi from '../api/devices'
import type { HidDeviceInfo, HidGroupWrite } from '../api/devices'
import { filterHidScan, formatHidDeviceInfo, getHidDeviceKey } from '../logic/hidDevices'
import {
  buildHidBrightnessPacket,
  buildHidSensorPacket,
  HID_BRIGHTNESS_MAX,
  HID_PID_DISPLAY_B,
  hidBrightnessLevelOf,
} from '../logic/hidPackets'
import type { MetricValues } from '../logic/hardwareData'
import { createDeviceRegistry, type ConnectedDevice, type DeviceManagerBase } from './deviceRegistry'

export type ConnectedHidDevice = ConnectedDevice<HidDeviceInfo>

/** The commands the manager uses; tests hand in their own. */
type HidCommand =
  | 'scanHidDevices'
  | 'connectHidDevice'
  | 'disconnectHidDevice'
  | 'writeHidDevice'
  | 'writeHidReportGroups'
export type HidApi = { -readonly [K in HidCommand]: (typeof devicesApi)[K] }

export interface HidManager extends DeviceManagerBase<HidDeviceInfo> {
  scanDevices(options?: { refresh?: boolean }): Promise<HidDeviceInfo[]>
  scanAndManageDevices(options?: { refresh?: boolean }): Promise<void>
  getHidDeviceKey(row: HidDeviceInfo): string
  sendCommand(key: string, packet: ArrayLike<number>): Promise<number>
  /** Groups of reports in one call; see writeHidReportGroups. */
  sendReportGroups(key: string, groups: readonly (readonly ArrayLike<number>[])[]): Promise<HidGroupWrite[]>
  /** The brightness level a display last took in this run (the display is never asked), or null. */
  lastBrightnessLevel(key: string): number | null
}

export function createHidManager(api: HidApi = devicesApi): HidManager {
  const { base, scanning, rescan, runDone } = createDeviceRegistry<HidDeviceInfo>({
    tag: '[HID]',
    keyOf: getHidDeviceKey,
    format: formatHidDeviceInfo,
    // The back end answers the serial number the device is open under.
    open: (_row, key) => api.connectHidDevice(key),
    release: (key) => api.disconnectHidDevice(key),
    connectingLabel: (key) => `Serial=${key}`,
  })

  // An entry and a row are the same device by the key the back end gave or by
  // the entry's own serial number.
  const sameDevice = (entry: ConnectedHidDevice, rowKey: string) =>
    rowKey === entry.deviceKey || rowKey === getHidDeviceKey(entry.deviceInfo)

  const scanDevices = (options: { refresh?: boolean } = {}) =>
    rescan(async () => filterHidScan((await api.scanHidDevices(options.refresh ?? true)) ?? []))

  async function scanAndManageDevices(options: { refresh?: boolean } = {}): Promise<void> {
    if (scanning.value) return
    scanning.value = true
    try {
      const keys = (await scanDevices(options)).map(getHidDeviceKey)
      for (const entry of [...base.connectedDevices.value]) {
        if (!keys.some((k) => sameDevice(entry, k))) await base.disconnectDeviceByKey(entry.deviceKey)
      }
      for (const key of keys) {
        if (key !== '' && !base.connectedDevices.value.some((e) => sameDevice(e, key))) {
          await base.connectDeviceByKey(key)
        }
      }
    } finally {
      scanning.value = false
      runDone()
    }
  }

  // What each display took last: its page opens on it.
  const brightness = new Map<string, number>()
  async function sendCommand(key: string, packet: ArrayLike<number>): Promise<number> {
    const written = await api.writeHidDevice(key, Array.from(packet))
    const level = hidBrightnessLevelOf(packet)
    if (level !== null) brightness.set(key, level)
    return written
  }

  return {
    ...base,
    scanDevices,
    scanAndManageDevices,
    getHidDeviceKey,
    sendCommand,
    lastBrightnessLevel: (key) => brightness.get(key) ?? null,
    sendReportGroups: (key, groups) => api.writeHidReportGroups(key, groups),
  }
}

let shared: HidManager | null = null

/** The one HID manager of the front end, made on first use. */
export function useHidDevice(): HidManager {
  shared ??= createHidManager()
  return shared
}

// ---- sensor packets ----

export const HID_INIT_BRIGHTNESS_REPEATS = 3
export const HID_INIT_BRIGHTNESS_GAP_MS = 500

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/**
 * One pass of sensor packets over the connected displays, in list order. A
 * display whose write fails is left for this pass and the others still get
 * theirs; the pass then fails with the first failure, for the poll to log.
 */
export function createHidSensorSender(manager: () => HidManager, sleep: (ms: number) => Promise<void> = realSleep) {
  // Set once the first 0x4710 display took its start-up brightness.
  let HID_DISPLAY_INIT_SENT = false

  async function sendStartBrightness(m: HidManager, key: string): Promise<void> {
    const packet = buildHidBrightnessPacket(HID_BRIGHTNESS_MAX)
    for (let i = 0; i < HID_INIT_BRIGHTNESS_REPEATS; i++) {
      if (i > 0) await sleep(HID_INIT_BRIGHTNESS_GAP_MS)
      await m.sendCommand(key, packet)
    }
    HID_DISPLAY_INIT_SENT = true
  }

  return async function sendHidSensorPackets(values: MetricValues): Promise<void> {
    const m = manager()
    const failures: unknown[] = []
    for (const entry of [...m.connectedDevices.value]) {
      if (!m.isDeviceConnectedByKey(entry.deviceKey)) continue
      const pid = entry.deviceInfo.product_id
      const packet = buildHidSensorPacket(pid, values.cpu)
      if (!packet) continue
      try {
        if (pid === HID_PID_DISPLAY_B && !HID_DISPLAY_INIT_SENT) await sendStartBrightness(m, entry.deviceKey)
        await m.sendCommand(entry.deviceKey, packet)
      } catch (e) {
        failures.push(e)
      }
    }
    if (failures.length > 0) throw failures[0]
  }
}

/** Called by the hardware poll after every successful reading. */
export const sendHidSensorPackets = createHidSensorSender(useHidDevice)
