// Holds on each screen's viewport send session: the first holder starts it,
// the last one to let go stops it, and a holder with other parameters
// restarts it with them.
export interface ViewportParams {
  width: number
  height: number
  imageFormat: number
  rgb888Bgr: boolean
}

export interface ViewportCommands {
  start(serialNumber: string, params: ViewportParams): Promise<unknown>
  stop(serialNumber: string): Promise<unknown>
  postJpeg(serialNumber: string, jpeg: Uint8Array, keepAliveMs?: number): Promise<unknown>
}

interface Entry extends ViewportParams {
  refCount: number
}

function sameParams(a: ViewportParams, b: ViewportParams): boolean {
  return a.width === b.width && a.height === b.height && a.imageFormat === b.imageFormat && a.rgb888Bgr === b.rgb888Bgr
}

export function createViewportRegistry(commands: ViewportCommands) {
  const entries = new Map<string, Entry>()
  const keyOf = (key: string) => key.trim()

  return {
    /** Takes one hold; a failed first start takes none and rejects. */
    async acquire(rawKey: string, params: ViewportParams): Promise<void> {
      const key = keyOf(rawKey)
      if (key === '') return
      const entry = entries.get(key)
      if (entry) {
        entry.refCount++
        if (!sameParams(entry, params)) {
          Object.assign(entry, params)
          await commands.start(key, params)
        }
        return
      }
      await commands.start(key, params)
      // Another holder may have started it while this start was in flight.
      const now = entries.get(key)
      if (now) now.refCount++
      else entries.set(key, { ...params, refCount: 1 })
    },
    release(rawKey: string): void {
      const key = keyOf(rawKey)
      const entry = entries.get(key)
      if (!entry) return
      entry.refCount--
      if (entry.refCount > 0) return
      entries.delete(key)
      commands.stop(key).catch(() => {})
    },
    holdCount(rawKey: string): number {
      return entries.get(keyOf(rawKey))?.refCount ?? 0
    },
    /** After wake: every held session started again with its parameters. */
    async reissueAll(): Promise<void> {
      await Promise.allSettled([...entries].map(([key, e]) => commands.start(key, e)))
    },
    /** Not awaited, never reported: a vanished screen is handled by the device code. */
    postJpeg(rawKey: string, bytes: Uint8Array | null | undefined, keepAliveMs?: number): void {
      const key = keyOf(rawKey)
      if (key === '' || !bytes || bytes.length === 0) return
      commands.postJpeg(key, bytes, keepAliveMs).catch(() => {})
    },
  }
}

export type ViewportRegistry = ReturnType<typeof createViewportRegistry>
