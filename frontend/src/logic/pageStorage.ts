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
