// For the stores' tests: an active Pinia with the persisted-state plug-in
// over an in-memory local storage, holding `stored` under `key` when given.
import { vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createApp } from 'vue'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'

export class MemoryStorage {
  data = new Map<string, string>()
  getItem(k: string) {
    return this.data.get(k) ?? null
  }
  setItem(k: string, v: string) {
    this.data.set(k, v)
  }
  removeItem(k: string) {
    this.data.delete(k)
  }
}

export function persistedPinia(key: string, stored?: string): MemoryStorage {
  const storage = new MemoryStorage()
  if (stored !== undefined) storage.setItem(key, stored)
  vi.stubGlobal('window', { localStorage: storage })
  vi.stubGlobal('localStorage', storage)
  const pinia = createPinia()
  pinia.use(piniaPluginPersistedstate)
  createApp({}).use(pinia)
  setActivePinia(pinia)
  return storage
}
