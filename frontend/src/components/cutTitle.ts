// v-cut-title: an element whose text its box cuts (an ellipsis, a line
// clamp) carries its full text as a title; one whose text fits carries none.
// Checked when the element is laid out anew and when its text changes.
import type { Directive } from 'vue'

/** True when the box clips its content, sideways or below. */
export function isCut(el: Pick<HTMLElement, 'scrollWidth' | 'clientWidth' | 'scrollHeight' | 'clientHeight'>): boolean {
  return el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1
}

/**
 * The title a box showing `text` carries: the whole text when the box cuts
 * it; none when it fits, and none while `hidden` (a drop-down's open list
 * reads whole, and a title over it would cover its first entry).
 */
export function cutTitleFor(text: string, cut: boolean, hidden = false): string | null {
  const whole = text.replace(/\s+/g, ' ').trim()
  return whole !== '' && cut && !hidden ? whole : null
}

export function setTitle(el: HTMLElement, title: string | null): void {
  if (title === null) el.removeAttribute('title')
  else if (el.getAttribute('title') !== title) el.title = title
}

// The boxes to check at the next frame: all read first, then all written.
// Read and written one by one, each title written made the next box's read
// lay the page out again (a screen's theme cards: a layout per card).
const due = new Set<HTMLElement>()
let dueFrame = 0
function refreshAll(): void {
  dueFrame = 0
  const boxes = [...due].filter((el) => el.isConnected)
  due.clear()
  const titles = boxes.map((el) => cutTitleFor(el.textContent ?? '', isCut(el)))
  boxes.forEach((el, i) => setTitle(el, titles[i]))
}
function refreshLater(el: HTMLElement): void {
  due.add(el)
  dueFrame ||= requestAnimationFrame(refreshAll)
}

const followers = new WeakMap<Element, () => void>()
let observer: ResizeObserver | null = null
function watchSize(el: HTMLElement, onResize: () => void): void {
  observer ??= new ResizeObserver((entries) => {
    for (const e of entries) followers.get(e.target)?.()
  })
  followers.set(el, onResize)
  observer.observe(el)
}
function unwatchSize(el: HTMLElement): void {
  observer?.unobserve(el)
  followers.delete(el)
}

export interface CutTitleState {
  /** The whole text the box stands for. */
  text: string
  /** Whether the box cuts it now. */
  cut: boolean
  /** No title for now, whatever the cut. */
  hidden: boolean
}

/**
 * Keeps `el`'s title by `cutTitleFor` for a box drawn by someone else (a
 * component kit): checked when the box is laid out anew, when anything in
 * it changes, and on `refresh()` (at once, for a change that must not wait
 * for the next frame, such as a menu opening).
 */
export function followCutTitle(el: HTMLElement, state: () => CutTitleState): { refresh(): void; stop(): void } {
  let frame = 0
  const now = () => {
    const s = state()
    setTitle(el, cutTitleFor(s.text, s.cut, s.hidden))
  }
  const later = () => {
    if (frame) return
    frame = requestAnimationFrame(() => {
      frame = 0
      now()
    })
  }
  watchSize(el, later)
  const mutations = new MutationObserver(later)
  mutations.observe(el, { subtree: true, childList: true, characterData: true })
  later()
  return {
    refresh() {
      now()
      later()
    },
    stop() {
      if (frame) cancelAnimationFrame(frame)
      mutations.disconnect()
      unwatchSize(el)
    },
  }
}

// The text each box was last checked with: its component drawn again with
// the same text (a reading beside it moved) asks for no check, and so for no
// frame; a change of size is the observer's.
const checkedText = new WeakMap<HTMLElement, string>()
function refreshOnNewText(el: HTMLElement): void {
  const text = el.textContent ?? ''
  if (checkedText.get(el) === text) return
  checkedText.set(el, text)
  refreshLater(el)
}

export const cutTitle: Directive<HTMLElement> = {
  mounted(el) {
    watchSize(el, () => refreshLater(el))
    refreshOnNewText(el)
  },
  updated(el) {
    refreshOnNewText(el)
  },
  beforeUnmount(el) {
    unwatchSize(el)
    due.delete(el)
  },
}
