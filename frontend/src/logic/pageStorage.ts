// The web view's local storage, or null where there is none or it is refused
// (a page opened without an origin, storage switched off).
export type PageStore = Pick<Storage, 'getItem' | 'setItem'>

export function pageLocalStorage(): PageStore | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

// The web view's session storage: what this window keeps across a reload of
// its page and forgets when the application ends. Null where there is none
// or it is refused.
export type SessionStore = PageStore & Pick<Storage, 'removeItem'>

export function pageSessionStorage(): SessionStore | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage
  } catch {
    return null
  }
}
