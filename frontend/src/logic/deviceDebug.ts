// The hidden device list: opened by three quick clicks on the version text,
// refreshed every few seconds while open, never two scans at once.
import type { HidDeviceInfo, WinUsbDeviceInfo } from '../api/devices'
import { findProduct } from './productCatalogue'

export const DEBUG_REFRESH_MS = 4000
export const DEBUG_CLICK_GAP_MS = 700
export const DEBUG_CLICKS_NEEDED = 3

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(h: unknown): void
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(h: unknown): void
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
}

/** Counts clicks; each must come within the gap of the previous one. Calls `fire` on the third. */
export function createClickCounter(fire: () => void, timers: Timers = browserTimers) {
  let count = 0
  let timer: unknown = null
  return () => {
    count++
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
    if (count >= DEBUG_CLICKS_NEEDED) {
      count = 0
      fire()
      return
    }
    timer = timers.setTimeout(() => {
      timer = null
      count = 0
    }, DEBUG_CLICK_GAP_MS)
  }
}

export function isOurDevice(vendorId: number, productId: number): boolean {
  return findProduct(vendorId, productId) !== undefined
}

export function ourProductName(vendorId: number, productId: number): string {
  return findProduct(vendorId, productId)?.name ?? ''
}

export function deviceSignature(kind: 'hid' | 'winusb', row: HidDeviceInfo | WinUsbDeviceInfo): string {
  return [kind, row.vendor_id, row.product_id, row.serial_number ?? '', row.device_path ?? ''].join('|')
}

export interface DebugLists {
  hid: HidDeviceInfo[]
  winusb: WinUsbDeviceInfo[]
}

export interface DebugScanner {
  /** One scan; skipped while one runs. */
  scan(): Promise<void>
  /** Scan now and every refresh period; a second start does nothing. */
  start(): void
  stop(): void
  readonly scanning: boolean
}

export function createDebugScanner(
  fetchLists: { hid: () => Promise<HidDeviceInfo[]>; winusb: () => Promise<WinUsbDeviceInfo[]> },
  onLists: (lists: DebugLists) => void,
  onScanning: (scanning: boolean) => void,
  timers: Timers = browserTimers,
): DebugScanner {
  let scanning = false
  let interval: unknown = null
  // Single file: successive scans reach the back end in order, and a failed
  // one never blocks the next.
  let queue: Promise<void> = Promise.resolve()

  async function job(): Promise<void> {
    const [hid, winusb] = await Promise.all([
      fetchLists.hid().catch(() => [] as HidDeviceInfo[]),
      fetchLists.winusb().catch(() => [] as WinUsbDeviceInfo[]),
    ])
    onLists({ hid: Array.isArray(hid) ? hid : [], winusb: Array.isArray(winusb) ? winusb : [] })
  }

  function scan(): Promise<void> {
    if (scanning) return Promise.resolve()
    scanning = true
    onScanning(true)
    const run = queue.then(job, job)
    queue = run.catch(() => {})
    return run
      .catch(() => {})
      .finally(() => {
        scanning = false
        onScanning(false)
      })
  }

  return {
    scan,
    start() {
      if (interval !== null) return
      void scan()
      interval = timers.setInterval(() => void scan(), DEBUG_REFRESH_MS)
    },
    stop() {
      if (interval !== null) timers.clearInterval(interval)
      interval = null
    },
    get scanning() {
      return scanning
    },
  }
}
