// The device debug panel opens after three quick clicks on the version; the
// panel itself comes with the device pages.
const QUICK_CLICK_MS = 700
const CLICKS_TO_OPEN = 3

let clicks = 0
let last = 0
let opener: () => void = () => {}

export function setDebugPanelOpener(open: () => void): void {
  opener = open
}

export function onVersionClick(): void {
  const now = Date.now()
  clicks = now - last < QUICK_CLICK_MS ? clicks + 1 : 1
  last = now
  if (clicks >= CLICKS_TO_OPEN) {
    clicks = 0
    opener()
  }
}
