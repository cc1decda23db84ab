// What the HID and WinUSB managers share: the discovered and connected
// lists, one connect per key at a time, and disconnecting, which drops the
// entry whatever the back end answers. Each manager brings its own scan
// rules, its key form and what "open" means for its devices.
import { shallowRef, type ShallowRef } from 'vue'

export interface ConnectedDevice<Info> {
  deviceInfo: Info
  deviceKey: string
}

/** The part of a device manager that pages and services read. */
export interface DeviceManagerBase<Info> {
  discoveredDevices: Readonly<ShallowRef<Info[]>>
  connectedDevices: Readonly<ShallowRef<ConnectedDevice<Info>[]>>
  scanning: Readonly<ShallowRef<boolean>>
  /** The first listing has answered (and its devices were connected): until then an empty list means nothing yet. */
  listed: Readonly<ShallowRef<boolean>>
  connectDeviceByKey(key: string): Promise<ConnectedDevice<Info> | undefined>
  disconnectDeviceByKey(key: string): Promise<true>
  isDeviceConnectedByKey(key: string): boolean
  getConnectedDeviceByKey(key: string): ConnectedDevice<Info> | undefined
  formatDeviceInfo(row: Info): string
}

export interface DeviceRegistryOptions<Info> {
  /** "[HID]" or "[WinUSB]": the start of every log line. */
  tag: string
  keyOf(row: Info): string
  format(row: Info): string
  /** Opens the device of a discovered row; answers the key it is now known by. */
  open(row: Info, key: string): Promise<string>
  /** Releases the device in the back end. */
  release(key: string): Promise<unknown>
  /** How a connect already under way is named in the log. */
  connectingLabel?(key: string): string
}

export function createDeviceRegistry<Info>(o: DeviceRegistryOptions<Info>) {
  const discoveredDevices = shallowRef<Info[]>([])
  const connectedDevices = shallowRef<ConnectedDevice<Info>[]>([])
  const scanning = shallowRef(false)
  const listed = shallowRef(false)
  const connecting = new Set<string>()

  const getConnectedDeviceByKey = (key: string) => connectedDevices.value.find((d) => d.deviceKey === key)

  async function connectDeviceByKey(key: string): Promise<ConnectedDevice<Info> | undefined> {
    const existing = getConnectedDeviceByKey(key)
    if (existing) return existing
    if (connecting.has(key)) {
      console.info(`${o.tag} 设备正在连接中: ${o.connectingLabel?.(key) ?? key}`)
      return undefined
    }
    const row = discoveredDevices.value.find((r) => o.keyOf(r) === key)
    if (!row) {
      console.warn(`${o.tag} 连接失败：未在发现列表中找到设备 ${key}`)
      return undefined
    }
    connecting.add(key)
    try {
      const entry: ConnectedDevice<Info> = { deviceInfo: row, deviceKey: await o.open(row, key) }
      connectedDevices.value = [...connectedDevices.value, entry]
      console.info(`${o.tag} 已连接设备: ${o.format(row)}`)
      return entry
    } catch (e) {
      console.error(`${o.tag} 连接设备失败: ${String(e)}`)
      return undefined
    } finally {
      connecting.delete(key)
    }
  }

  async function disconnectDeviceByKey(key: string): Promise<true> {
    try {
      await o.release(key)
    } catch (e) {
      console.error(`${o.tag} 断开设备失败: ${String(e)}`)
    }
    const entry = getConnectedDeviceByKey(key)
    if (entry) {
      connectedDevices.value = connectedDevices.value.filter((d) => d !== entry)
      console.info(`${o.tag} 已断开设备: ${o.format(entry.deviceInfo)}`)
    }
    return true
  }

  /** Replaces the discovered list with a scan's rows; a failed scan lists nothing. */
  async function rescan(list: () => Promise<Info[]>): Promise<Info[]> {
    try {
      discoveredDevices.value = await list()
    } catch (e) {
      console.error(`${o.tag} 扫描设备失败: ${String(e)}`)
      discoveredDevices.value = []
    }
    return discoveredDevices.value
  }

  const base: DeviceManagerBase<Info> = {
    discoveredDevices,
    connectedDevices,
    scanning,
    listed,
    connectDeviceByKey,
    disconnectDeviceByKey,
    isDeviceConnectedByKey: (key) => getConnectedDeviceByKey(key) !== undefined,
    getConnectedDeviceByKey,
    formatDeviceInfo: o.format,
  }
  /** A manager's run of listing and connecting is over, answered or failed. */
  const runDone = () => {
    listed.value = true
  }
  return { base, scanning, rescan, runDone }
}
