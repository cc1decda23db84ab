// The WinUSB device manager: which TFT screens are connected, kept in step
// with what the back end lists. A screen counts as connected only once it
// took its stored brightness, so a half-open handle never shows as online.
import { shallowRef, type ShallowRef } from 'vue'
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

export interface ConnectedWinUsbDevice {
  deviceInfo: WinUsbDeviceInfo
  deviceKey: string
}

/** The commands the manager uses; tests hand in their own. */
type WinUsbCommand = 'getWinusbDevices' | 'connectWinusbDevice' | 'disconnectWinusbDevice' | 'writeWinusbDevice'
export type WinUsbApi = { -readonly [K in WinUsbCommand]: (typeof devicesApi)[K] }

export interface WinUsbManager {
  discoveredDevices: Readonly<ShallowRef<WinUsbDeviceInfo[]>>
  connectedDevices: Readonly<ShallowRef<ConnectedWinUsbDevice[]>>
  scanning: Readonly<ShallowRef<boolean>>
  scanDevices(): Promise<WinUsbDeviceInfo[]>
  scanAndManageDevices(): Promise<void>
  connectDeviceByKey(key: string): Promise<ConnectedWinUsbDevice | undefined>
  disconnectDeviceByKey(key: string): Promise<true>
  isDeviceConnectedByKey(key: string): boolean
  getConnectedDeviceByKey(key: string): ConnectedWinUsbDevice | undefined
  getWinUsbDeviceKey(row: WinUsbDeviceInfo): string
  formatDeviceInfo(row: WinUsbDeviceInfo): string
  sendCommand(key: string, bytes: ArrayLike<number>, endpoint?: number): Promise<number>
  sendStoredBrightness(key: string, productPid: number): Promise<void>
  restoreBrightnessAfterWake(devices: ReadonlyArray<{ key: string; pid: number }>): Promise<string[]>
}

const isTftScreenPid = (pid: number) => findTftScreenProduct(pid) !== undefined

export function createWinusbManager(
  api: WinUsbApi = devicesApi,
  storedBrightness: (key: string, pid: number) => number = (key, pid) => loadTftDisplaySettings(key, pid).brightness,
): WinUsbManager {
  const discoveredDevices = shallowRef<WinUsbDeviceInfo[]>([])
  const connectedDevices = shallowRef<ConnectedWinUsbDevice[]>([])
  const scanning = shallowRef(false)
  let rerun = false
  const connecting = new Set<string>()

  const normalise = (key: string) => normalizeTftDeviceKey(key).trim()
  const getConnectedDeviceByKey = (key: string) => {
    const k = normalise(key)
    return connectedDevices.value.find((d) => d.deviceKey === k)
  }

  async function scanDevices(): Promise<WinUsbDeviceInfo[]> {
    try {
      discoveredDevices.value = filterWinUsbScan(await api.getWinusbDevices())
    } catch (e) {
      console.error(`[WinUSB] 扫描设备失败: ${String(e)}`)
      discoveredDevices.value = []
    }
    return discoveredDevices.value
  }

  async function sendStoredBrightness(key: string, productPid: number): Promise<void> {
    if (!isTftScreenPid(productPid)) return
    const k = normalise(key)
    if (k === '') return
    await api.writeWinusbDevice(k, buildTftBrightnessPacket(storedBrightness(k, productPid)))
  }

  async function connectDeviceByKey(key: string): Promise<ConnectedWinUsbDevice | undefined> {
    const k = normalise(key)
    if (k === '') return undefined
    const existing = getConnectedDeviceByKey(k)
    if (existing) return existing
    if (connecting.has(k)) {
      console.info(`[WinUSB] 设备正在连接中: ${k}`)
      return undefined
    }
    const row = discoveredDevices.value.find((r) => getWinUsbDeviceKey(r) === k)
    if (!row) {
      console.warn(`[WinUSB] 连接失败：未在发现列表中找到设备 ${k}`)
      return undefined
    }
    connecting.add(k)
    console.info(`[WinUSB] 正在连接设备: ${formatWinUsbDeviceInfo(row)}`)
    try {
      const deviceKey = normalise(await api.connectWinusbDevice(k))
      try {
        await sendStoredBrightness(deviceKey, row.product_id)
      } catch (e) {
        console.error(`[WinUSB] 连接后亮度确认失败，断开句柄以免假在线: ${String(e)}`)
        await api.disconnectWinusbDevice(deviceKey).catch(() => undefined)
        throw e
      }
      const entry: ConnectedWinUsbDevice = { deviceInfo: row, deviceKey }
      connectedDevices.value = [...connectedDevices.value, entry]
      console.info(`[WinUSB] 已连接设备: ${formatWinUsbDeviceInfo(row)}`)
      return entry
    } catch (e) {
      console.error(`[WinUSB] 连接设备失败: ${String(e)}`)
      return undefined
    } finally {
      connecting.delete(k)
    }
  }

  async function disconnectDeviceByKey(key: string): Promise<true> {
    const k = normalise(key)
    try {
      await api.disconnectWinusbDevice(k)
    } catch (e) {
      console.error(`[WinUSB] 断开设备失败: ${String(e)}`)
    }
    const entry = getConnectedDeviceByKey(k)
    if (entry) {
      connectedDevices.value = connectedDevices.value.filter((d) => d !== entry)
      console.info(`[WinUSB] 已断开设备: ${formatWinUsbDeviceInfo(entry.deviceInfo)}`)
    }
    return true
  }

  async function manageOnce(): Promise<void> {
    const found = await scanDevices()
    const keys = new Set(found.map(getWinUsbDeviceKey))
    for (const entry of [...connectedDevices.value]) {
      if (!keys.has(entry.deviceKey)) await disconnectDeviceByKey(entry.deviceKey)
    }
    for (const row of found) {
      const key = getWinUsbDeviceKey(row)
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
    discoveredDevices,
    connectedDevices,
    scanning,
    scanDevices,
    scanAndManageDevices,
    connectDeviceByKey,
    disconnectDeviceByKey,
    isDeviceConnectedByKey: (key) => getConnectedDeviceByKey(key) !== undefined,
    getConnectedDeviceByKey,
    getWinUsbDeviceKey,
    formatDeviceInfo: formatWinUsbDeviceInfo,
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
