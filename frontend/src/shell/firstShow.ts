// This page load's first show (logic/firstShow.ts), told to the desktop
// window: after the web process ended, it keeps the old page's last picture
// up until then. Outside the window nobody listens.
import { createFirstShow } from '../logic/firstShow'
import { afterPaint } from './idle'

export const firstShow = createFirstShow({
  afterPaint: (fn) => void afterPaint().then(fn),
  signal: () => window.__ZEPHYRLINE_IPC__?.shown?.(),
})

/** Holds the first show back until the answered function is called. */
export const holdFirstShow = (): (() => void) => firstShow.hold()

// A page of the window's session was loaded before this one.
const SESSION_LOADED_KEY = 'zl.pageLoaded'

function loadedBefore(): boolean {
  try {
    const entry = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined
    if (entry?.type === 'reload') return true
    // The web view's reload after its process ended counts as a plain
    // navigation; the window's session storage, which the reload keeps and
    // the next start does not, tells it.
    if (!window.__ZEPHYRLINE_IPC__) return false
    const seen = sessionStorage.getItem(SESSION_LOADED_KEY) !== null
    sessionStorage.setItem(SESSION_LOADED_KEY, '1')
    return seen
  } catch {
    return false
  }
}

const reloaded = loadedBefore()

/**
 * Whether this page was loaded again in its window (after the web process
 * ended): what the window had open comes back as fast as its data allows.
 */
export const pageWasReloaded = (): boolean => reloaded
