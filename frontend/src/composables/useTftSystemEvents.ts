// What the TFT side does when the back end reports a screen gone in the
// middle of a transfer ("winusb-io-error") or the system back from sleep
// ("tft-system-resumed").
import { createKeyedThrottle } from '../shell/visibility'
import { requestDeviceManagersRescan } from './useDeviceManagers'
import { useWinusbDevice, type WinUsbManager } from './useWinusbDevice'

export const WINUSB_IO_ERROR_WINDOW_MS = 5000
export const RESUME_SETTLE_MS = 1000

/**
 * The frame road's part in these events: its viewport sessions and
 * background senders. The modules that own them plug in here; until they do,
 * each step does nothing.
 */
export interface TftSessionHooks {
  /** Releases one hold of the screen's viewport send session. */
  releaseViewportHold(key: string): unknown
  /** Starts again the send session of every screen that had one (sleep stopped them). */
  reissueViewportSessions(): unknown
  /** Resumes the background senders after sleep and reconciles them. */
  resumeAfterSleep(): unknown
  /** The open screen pages start again what their screens showed (a clip's playback ended at sleep). */
  resumeOpenPages(): unknown
}

export interface TftSystemEventsDeps {
  manager: () => WinUsbManager
  requestRescan: () => void
  hooks: TftSessionHooks
  sleep?: (ms: number) => Promise<void>
  now?: () => number
}

const noHooks: TftSessionHooks = {
  releaseViewportHold: () => undefined,
  reissueViewportSessions: () => undefined,
  resumeAfterSleep: () => undefined,
  resumeOpenPages: () => undefined,
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function createTftSystemEvents(deps: TftSystemEventsDeps) {
  const sleep = deps.sleep ?? realSleep
  const now = deps.now ?? (() => Date.now())
  const gate = createKeyedThrottle(WINUSB_IO_ERROR_WINDOW_MS)
  let resumedAt: number | null = null

  /** A screen's writes failed because it went away: drop it (once per key in 5 s) and look again. */
  async function handleWinusbIoError(payload: unknown): Promise<void> {
    if (typeof payload !== 'string') return
    const key = payload.trim()
    if (key === '' || !gate(key, now())) return
    const m = deps.manager()
    if (!m.isDeviceConnectedByKey(key)) return
    try {
      await deps.hooks.releaseViewportHold(key)
      await m.disconnectDeviceByKey(key)
      deps.requestRescan()
    } catch (e) {
      console.warn('[winusb-io-error] 离线处理失败', e)
    }
  }

  /** After wake: stored brightness back on every screen; a screen that refuses it is dropped and rediscovered. */
  async function handleTftSystemResumed(): Promise<void> {
    const m = deps.manager()
    const devices = m.connectedDevices.value.map((d) => ({ key: d.deviceKey, pid: d.deviceInfo.product_id }))
    const failed = await m.restoreBrightnessAfterWake(devices)
    for (const key of failed) {
      try {
        await deps.hooks.releaseViewportHold(key)
      } catch {
        // dropping the screen matters more
      }
      await m.disconnectDeviceByKey(key).catch(() => undefined)
    }
    if (failed.length > 0) deps.requestRescan()
    await deps.hooks.reissueViewportSessions()
    await sleep(RESUME_SETTLE_MS)
    resumedAt = now()
    // Side by side: a page's clip does not wait for the background senders, nor they for it.
    await Promise.all([deps.hooks.resumeOpenPages(), deps.hooks.resumeAfterSleep()])
  }

  return {
    handleWinusbIoError,
    handleTftSystemResumed,
    /** When the last wake was handled (ms since 1970), or null. */
    lastResumeAt: () => resumedAt,
  }
}

const hooks: TftSessionHooks = { ...noHooks }

export function setTftSessionHooks(next: Partial<TftSessionHooks>): void {
  Object.assign(hooks, next)
}

const shared = createTftSystemEvents({
  manager: useWinusbDevice,
  requestRescan: () => requestDeviceManagersRescan(),
  hooks,
})

export const handleWinusbIoError = shared.handleWinusbIoError
export const handleTftSystemResumed = shared.handleTftSystemResumed
export const lastTftResumeAt = shared.lastResumeAt
