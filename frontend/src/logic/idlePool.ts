// Things kept idle for reuse, each under a key: taking gives back one kept
// under that key (the longest kept first); putting one back beyond the limit
// lets the oldest go for good.
export interface IdlePool<T> {
  take(key: string): T | null
  put(key: string, item: T): void
  readonly size: number
}

export function createIdlePool<T>(limit: number, letGo: (item: T) => void): IdlePool<T> {
  const kept: { key: string; item: T }[] = []
  return {
    take(key) {
      const i = kept.findIndex((e) => e.key === key)
      return i < 0 ? null : kept.splice(i, 1)[0].item
    },
    put(key, item) {
      kept.push({ key, item })
      while (kept.length > Math.max(0, limit)) letGo(kept.shift()!.item)
    },
    get size() {
      return kept.length
    },
  }
}
