// Which ports of the controller have LEDs: its port report, and on the very
// first visit, when the report shows none, the LED self-check that makes the
// controller count them.
import { selfCheckPacket } from './controllerPackets'

export const SELF_CHECK_TOAST_MS = 2000
export const SELF_CHECK_DELAY_MS = 1000
export const SELF_CHECK_READ_DELAY_MS = 1500

export interface DiscoveryDeps {
  /** LED counts of ports 1 to 10, or null when the report was too short; rejects when the read failed. */
  readPortReport(): Promise<number[] | null>
  send(packet: number[]): Promise<unknown>
  selfCheckDone(): boolean
  markSelfCheckDone(): void
  setAvailableIoPorts(counts: number[]): void
  warn(key: string, durationMs: number): void
  sleep(ms: number): Promise<void>
}

async function readCounts(d: DiscoveryDeps): Promise<number[] | null> {
  try {
    return await d.readPortReport()
  } catch {
    return null
  }
}

/** After the self-check: the report, once the controller has counted (failures ignored). */
export async function readAfterSelfCheck(d: DiscoveryDeps): Promise<void> {
  await d.sleep(SELF_CHECK_READ_DELAY_MS)
  const counts = await readCounts(d)
  if (counts) d.setAvailableIoPorts(counts)
}

/** The page's discovery on mount; resolves when the ports are known as well as they will be. */
export async function discoverPorts(d: DiscoveryDeps): Promise<void> {
  const firstTime = !d.selfCheckDone()
  const counts = await readCounts(d)
  if (counts && counts.some((n) => n > 0)) {
    d.setAvailableIoPorts(counts)
    d.markSelfCheckDone()
    return
  }
  if (!firstTime) return
  d.warn('config.CheckLightTips', SELF_CHECK_TOAST_MS)
  await d.sleep(SELF_CHECK_DELAY_MS)
  await d.send(selfCheckPacket()).catch(() => undefined)
  d.markSelfCheckDone()
  await readAfterSelfCheck(d)
}

/** The settings dialog's button: the self-check without waiting for it, then the report. */
export function runSelfCheck(d: DiscoveryDeps): Promise<void> {
  void d.send(selfCheckPacket()).catch(() => undefined)
  d.markSelfCheckDone()
  return readAfterSelfCheck(d)
}
