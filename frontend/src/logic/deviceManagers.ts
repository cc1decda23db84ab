// Drives the HID and WinUSB device managers together: one rescan after
// start-up, one per device change the back end reports, one on request, and
// a retry every 4 s while a listed screen stays unconnected.
export const DEVICE_MANAGER_START_DELAY_MS = 2000
export const WINUSB_RETRY_RESCAN_MS = 4000

export interface ManagedHid {
  scanAndManageDevices(options: { refresh: boolean }): Promise<void>
}

export interface ManagedWinUsb<Row = unknown> {
  scanAndManageDevices(): Promise<void>
  readonly discovered: readonly Row[]
  readonly connectedKeys: readonly string[]
  getWinUsbDeviceKey(row: Row): string
}

export interface DeviceManagersDeps<Row> {
  hid: ManagedHid
  winusb: ManagedWinUsb<Row>
  /** Subscribes to "device-topology-changed"; resolves to its unsubscribe. */
  onTopologyChanged(handler: () => void): Promise<() => void>
  sleep?(ms: number): Promise<void>
  /** The wait before the first rescan (DEVICE_MANAGER_START_DELAY_MS unless said). */
  startDelayMs?: number
}

export interface DeviceManagers {
  startDeviceManagers(): Promise<void>
  stopDeviceManagers(): void
  rescanAllDeviceManagers(): Promise<void>
  requestDeviceManagersRescan(): void
  readonly retryPending: boolean
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function createDeviceManagers<Row>(deps: DeviceManagersDeps<Row>): DeviceManagers {
  const sleep = deps.sleep ?? realSleep
  let started = false
  let unsubscribe: (() => void) | null = null
  let retry: ReturnType<typeof setTimeout> | null = null

  function cancelRetry(): void {
    if (retry !== null) clearTimeout(retry)
    retry = null
  }

  async function rescanAllDeviceManagers(): Promise<void> {
    const before = new Set(deps.winusb.connectedKeys)
    await Promise.all([deps.hid.scanAndManageDevices({ refresh: true }), deps.winusb.scanAndManageDevices()])
    const connected = new Set(deps.winusb.connectedKeys)
    const unconnected = deps.winusb.discovered.some((row) => {
      const key = deps.winusb.getWinUsbDeviceKey(row)
      return key !== '' && !connected.has(key)
    })
    if (unconnected) {
      // One retry at a time; a pending one keeps its time.
      retry ??= setTimeout(() => {
        retry = null
        void rescanAllDeviceManagers()
      }, WINUSB_RETRY_RESCAN_MS)
    } else if (connected.size > before.size) {
      cancelRetry()
    }
  }

  return {
    async startDeviceManagers() {
      if (started) return
      started = true
      const delay = deps.startDelayMs ?? DEVICE_MANAGER_START_DELAY_MS
      if (delay > 0) await sleep(delay)
      await rescanAllDeviceManagers()
      // Stopped while waiting: nothing to listen for.
      if (!started || unsubscribe) return
      const off = await deps.onTopologyChanged(() => void rescanAllDeviceManagers())
      if (started && !unsubscribe) unsubscribe = off
      else off()
    },
    stopDeviceManagers() {
      started = false
      cancelRetry()
      unsubscribe?.()
      unsubscribe = null
    },
    rescanAllDeviceManagers,
    requestDeviceManagersRescan() {
      void rescanAllDeviceManagers()
    },
    get retryPending() {
      return retry !== null
    },
  }
}
