// Per-language loading. The start language ships in the first script; every
// other table is fetched the first time it is wanted, once, and kept. A
// switch of language waits for what the new language needs and then applies
// it; when switches overlap, the last one asked for wins.

export type Source<T> = () => Promise<T>

export interface TableCache<T> {
  /** The table when it is in, else undefined. */
  get(code: string): T | undefined
  /** Fetches a table once; concurrent calls share the fetch, a failed one may be retried. */
  load(code: string): Promise<T>
}

export function createTableCache<T>(
  sources: Partial<Record<string, Source<T>>>,
  initial: Partial<Record<string, T>> = {},
  onLoaded: (code: string, table: T) => void = () => {},
): TableCache<T> {
  const ready = new Map<string, T>()
  for (const [code, table] of Object.entries(initial)) if (table !== undefined) ready.set(code, table)
  const pending = new Map<string, Promise<T>>()
  return {
    get: (code) => ready.get(code),
    load(code) {
      const have = ready.get(code)
      if (have !== undefined) return Promise.resolve(have)
      const inFlight = pending.get(code)
      if (inFlight) return inFlight
      const source = sources[code]
      if (!source) return Promise.reject(new Error(`no table for ${code}`))
      const p = source().then(
        (table) => {
          ready.set(code, table)
          pending.delete(code)
          onLoaded(code, table)
          return table
        },
        (e: unknown) => {
          pending.delete(code)
          throw e
        },
      )
      pending.set(code, p)
      return p
    },
  }
}

export interface LocaleSwitch {
  /** Answers true once `code` is applied, false when a later request overtook it or its load failed. */
  request(code: string): Promise<boolean>
}

export function createLocaleSwitch(
  prepare: (code: string) => Promise<unknown>,
  apply: (code: string) => void,
  onError: (code: string, e: unknown) => void = () => {},
): LocaleSwitch {
  let latest = 0
  return {
    async request(code) {
      const mine = ++latest
      try {
        await prepare(code)
      } catch (e) {
        if (mine === latest) onError(code, e)
        return false
      }
      if (mine !== latest) return false
      apply(code)
      return true
    },
  }
}
