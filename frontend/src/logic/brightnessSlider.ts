// The screen brightness slider's sending: a value goes out 280 ms after the
// last change, or at once when the drag ends; at most one packet is on its
// way and one value waits behind it, so a long drag never queues up writes.
import { TFT_BRIGHTNESS_MAX, TFT_BRIGHTNESS_MIN } from './tftDevice'

export const BRIGHTNESS_DEBOUNCE_MS = 280

export interface BrightnessSliderDeps {
  send(value: number): Promise<unknown>
  onError(error: unknown): void
}

export interface BrightnessSlider {
  /** Every value the slider takes. */
  change(value: number): void
  /** The drag ended: send now. */
  commit(value?: number): void
  /** The panel goes away: a value still waiting for its timer goes out now. */
  dispose(): void
}

function clampLevel(value: number): number {
  const n = Math.round(value)
  if (!Number.isFinite(n)) return TFT_BRIGHTNESS_MIN
  return Math.min(TFT_BRIGHTNESS_MAX, Math.max(TFT_BRIGHTNESS_MIN, n))
}

export function createBrightnessSlider(deps: BrightnessSliderDeps): BrightnessSlider {
  let timer: ReturnType<typeof setTimeout> | null = null
  let latest: number | undefined
  let lastSent: number | undefined
  let inFlight: number | undefined
  let pending: number | undefined

  function cancelTimer(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  async function run(first: number): Promise<void> {
    let next: number | undefined = first
    try {
      while (next !== undefined) {
        const value: number = next
        if (value !== lastSent) {
          inFlight = value
          await deps.send(value)
          lastSent = value
        }
        next = pending
        pending = undefined
      }
    } catch (e) {
      deps.onError(e)
    } finally {
      inFlight = undefined
    }
    if (pending !== undefined && pending !== lastSent) {
      const again = pending
      pending = undefined
      void run(again)
    }
  }

  function flush(raw: number): void {
    const value = clampLevel(raw)
    // What the screen will show once the current write lands.
    const target = inFlight ?? lastSent
    if (value === target && pending === undefined) return
    if (inFlight !== undefined) {
      pending = value
      return
    }
    void run(value)
  }

  return {
    change(value) {
      latest = value
      cancelTimer()
      timer = setTimeout(() => {
        timer = null
        flush(value)
      }, BRIGHTNESS_DEBOUNCE_MS)
    },
    commit(value) {
      cancelTimer()
      const v = value ?? latest
      if (v !== undefined) flush(v)
    },
    dispose() {
      if (timer === null) return
      cancelTimer()
      if (latest !== undefined) flush(latest)
    },
  }
}
