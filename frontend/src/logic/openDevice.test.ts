import { describe, expect, it } from 'vitest'
import { createOpenDeviceMemory, OPEN_DEVICE_PREFIX, type OpenDeviceMemory } from './openDevice'
import type { SessionStore } from './pageStorage'

const A = 'USB\\VID_33C3&PID_3064\\TFT0001'
const B = 'USB\\VID_33C3&PID_3064\\TFT0002'
const ITEM = `${OPEN_DEVICE_PREFIX}diyScreen`

function memory(initial: Record<string, string> = {}): SessionStore & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial))
  return {
    items,
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  }
}

const refusing: SessionStore = {
  getItem: () => {
    throw new DOMException('denied', 'SecurityError')
  },
  setItem: () => {
    throw new DOMException('full', 'QuotaExceededError')
  },
  removeItem: () => {
    throw new DOMException('denied', 'SecurityError')
  },
}

describe('the open device kept across a reload', () => {
  it('a reloaded page opens the device that was open, once it is listed, and only once', () => {
    const store = memory()
    createOpenDeviceMemory(store, 'diyScreen').opened(A)
    expect(store.items.get(ITEM)).toBe(A)

    const reloaded = createOpenDeviceMemory(store, 'diyScreen')
    expect(reloaded.reopen([])).toBeNull() // the scan has not found it yet
    expect(reloaded.reopen([B])).toBeNull()
    expect(reloaded.waiting).toBe(true)
    expect(reloaded.reopen([B, A])).toBe(A)
    expect(reloaded.waiting).toBe(false)
    expect(reloaded.reopen([B, A])).toBeNull()
    // Still kept: a second reload opens it again.
    expect(createOpenDeviceMemory(store, 'diyScreen').reopen([A])).toBe(A)
    // Each list keeps its own.
    expect(createOpenDeviceMemory(store, 'digitalDisplay').reopen([A])).toBeNull()
  })

  it.each([
    ['closed by the user, the device gone or the page left', (m: OpenDeviceMemory) => m.closed()],
    ['another device opened', (m: OpenDeviceMemory) => m.opened(B)],
  ])('what the user did after a reload stands: %s', (_, act) => {
    const store = memory({ [ITEM]: A })
    const reloaded = createOpenDeviceMemory(store, 'diyScreen')
    act(reloaded)
    expect(reloaded.reopen([A, B])).toBeNull()
    expect(createOpenDeviceMemory(store, 'diyScreen').reopen([A])).toBeNull()
  })

  it.each([
    ['no storage', null],
    ['a storage that refuses', refusing],
    ['an empty record', memory({ [ITEM]: ' ' })],
  ])('%s: the page starts on its list and nothing throws', (_, store) => {
    const m = createOpenDeviceMemory(store, 'diyScreen')
    expect(m.waiting).toBe(false)
    expect(m.reopen([A, ' '])).toBeNull()
    m.opened(A)
    m.closed()
  })
})
