// The slot through which the TFT device panel pauses its preview while the
// window is hidden and resumes it on focus.
export interface ForegroundPreviewTarget {
  suspend(): Promise<void> | void
  resume(): Promise<void> | void
}

let target: ForegroundPreviewTarget | null = null
let suspended = false

export function setForegroundPreview(next: ForegroundPreviewTarget | null | undefined): void {
  target = next ?? null
  suspended = false
}

/** Clears the slot when it still holds `mine` (a newer page may have taken it). */
export function clearForegroundPreview(mine: ForegroundPreviewTarget): void {
  if (target === mine) setForegroundPreview(null)
}

export function isForegroundPreviewSuspended(): boolean {
  return suspended
}

export async function suspendForegroundPreview(): Promise<void> {
  if (!target || suspended) return
  suspended = true
  await target.suspend()
}

export async function resumeForegroundPreview(): Promise<void> {
  if (!target || !suspended) return
  suspended = false
  await target.resume()
}
