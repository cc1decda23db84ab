// The page must not be reloaded from the keyboard: a reload would drop device
// sessions the back end still holds.
export function isReloadKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'>): boolean {
  if (e.key === 'F5') return true
  return (e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R')
}

export function installShellGuards(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => e.preventDefault())
  doc.addEventListener(
    'keydown',
    (e) => {
      if (!isReloadKey(e)) return
      e.preventDefault()
      e.stopPropagation()
    },
    { capture: true },
  )
}
