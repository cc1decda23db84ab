// The WinUSB device manager: which TFT screens are connected, kept in step
// with what the back end lists. A screen counts as connected only once it
// took its stored brightness, so a half-open handle never shows as online.
import * as devicesApi from '../api/devices'
import type { WinUsbDeviceInfo } from '../api/devices'
import { findTftScreenProduct } from '../logic/productCatalogue'
import {
  buildTftBrightnessPacket,
  filterWinUsbScan,
  formatWinUsbDeviceInfo,
  getWinUsbDeviceKey,
  normalizeTftDeviceKey,
} from '../logic/tftDevice'
import { loadTftDisplaySettings } from '../logic/tftDisplaySettings'
import { createDeviceRegistry, type ConnectedDevice, type DeviceManagerBase } from './deviceRegistry'

export type ConnectedWinUsbDevice = ConnectedDevice<WinUsbDeviceInfo>

/** The commands the manager uses; tests hand in their own. */
type WinUsbCommand = 'getWinusbDevices' | 'connectWinusbDevice' | 'disconnectWinusbDevice' | 'writeWinusbDevice'
export type WinUsbApi = { -readonly [K in WinUsbCommand]: (typeof devicesApi)[K] }

export interface WinUsbManager extends DeviceManagerBase<WinUsbDeviceInfo> {
  scanDevices(): Promise<WinUsbDeviceInfo[]>
  scanAndManageDevices(): Promise<void>
  getWinUsbDeviceKey(row: WinUsbDeviceInfo): string
  sendCommand(key: string, bytes: ArrayLike<number>, endpoint?: number): Promise<number>
  sendStoredBrightness(key: string, productPid: number): Promise<void>
  restoreBrightnessAfterWake(devices: ReadonlyArray<{ key: string; pid: number }>): Promise<string[]>
}

const isTftScreenPid = (pid: number) => findTftScreenProduct(pid) !== undefined
const normalise = (key: string) => normalizeTftDeviceKey(key).trim()

export function createWinusbManager(
  api: WinUsbApi = devicesApi,
  storedBrightness: (key: string, pid: number) => number = (key, pid) => loadTftDisplaySettings(key, pid).brightness,
): WinUsbManager {
  async function sendStoredBrightness(key: string, productPid: number): Promise<void> {
    if (!isTftScreenPid(productPid)) return
    const k = normalise(key)
    if (k === '') return
    await api.writeWinusbDevice(k, buildTftBrightnessPacket(storedBrightness(k, productPid)))
  }

  const { base, scanning, rescan, runDone } = createDeviceRegistry<WinUsbDeviceInfo>({
    tag: '[WinUSB]',
    keyOf: getWinUsbDeviceKey,
    format: formatWinUsbDeviceInfo,
    async open(row, key) {
      console.info(`[WinUSB] 正在连接设备: ${formatWinUsbDeviceInfo(row)}`)
      const deviceKey = normalise(await api.connectWinusbDevice(key))
      try {
        await sendStoredBrightness(deviceKey, row.product_id)
      } catch (e) {
        console.error(`[WinUSB] 连接后亮度确认失败，断开句柄以免假在线: ${String(e)}`)
        await api.disconnectWinusbDevice(deviceKey).catch(() => undefined)
        throw e
      }
      return deviceKey
    },
    release: (key) => api.disconnectWinusbDevice(key),
  })
  let rerun = false

  const scanDevices = () => rescan(async () => filterWinUsbScan(await api.getWinusbDevices()))
  const connectDeviceByKey = async (key: string) => {
    const k = normalise(key)
    return k === '' ? undefined : base.connectDeviceByKey(k)
  }
  const getConnectedDeviceByKey = (key: string) => base.getConnectedDeviceByKey(normalise(key))

  async function manageOnce(): Promise<void> {
    const found = await scanDevices()
    const keys = new Set(found.map(getWinUsbDeviceKey))
    for (const entry of [...base.connectedDevices.value]) {
      if (!keys.has(entry.deviceKey)) await base.disconnectDeviceByKey(entry.deviceKey)
    }
    for (const key of keys) {
      if (!getConnectedDeviceByKey(key)) await connectDeviceByKey(key)
    }
  }

  async function scanAndManageDevices(): Promise<void> {
    // A request during a run is folded into one more run after it.
    if (scanning.value) {
      rerun = true
      return
    }
    scanning.value = true
    try {
      do {
        rerun = false
        await manageOnce()
      } while (rerun)
    } finally {
      scanning.value = false
      runDone()
      if (rerun) void scanAndManageDevices()
    }
  }

  async function restoreBrightnessAfterWake(devices: ReadonlyArray<{ key: string; pid: number }>): Promise<string[]> {
    const screens = devices.filter((d) => isTftScreenPid(d.pid))
    const results = await Promise.allSettled(screens.map((d) => sendStoredBrightness(d.key, d.pid)))
    const failed: string[] = []
    results.forEach((r, i) => {
      if (r.status === 'fulfilled') return
      const key = normalise(screens[i].key)
      failed.push(key)
      console.warn('[TFT] 唤醒后恢复亮度失败', key, r.reason)
    })
    return failed
  }

  return {
    ...base,
    scanDevices,
    scanAndManageDevices,
    connectDeviceByKey,
    disconnectDeviceByKey: (key) => base.disconnectDeviceByKey(normalise(key)),
    isDeviceConnectedByKey: (key) => getConnectedDeviceByKey(key) !== undefined,
    getConnectedDeviceByKey,
    getWinUsbDeviceKey,
    sendCommand: (key, bytes, endpoint) => api.writeWinusbDevice(normalise(key), Array.from(bytes), endpoint),
    sendStoredBrightness,
    restoreBrightnessAfterWake,
  }
}

let shared: WinUsbManager | null = null

/** The one WinUSB manager of the front end, made on first use. */
export function useWinusbDevice(): WinUsbManager {
  shared ??= createWinusbManager()
  return shared
}
