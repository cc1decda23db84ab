// v-cut-title: an element whose text its box cuts (an ellipsis, a line
// clamp) carries its full text as a title; one whose text fits carries none.
// Checked when the element is laid out anew and when its text changes.
import type { Directive } from 'vue'

/** True when the box clips its content, sideways or below. */
export function isCut(el: Pick<HTMLElement, 'scrollWidth' | 'clientWidth' | 'scrollHeight' | 'clientHeight'>): boolean {
  return el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1
}

function refresh(el: HTMLElement): void {
  const text = (el.textContent ?? '').replace(/\s+/g, ' ').trim()
  if (text !== '' && isCut(el)) el.title = text
  else el.removeAttribute('title')
}

let observer: ResizeObserver | null = null
function watchSize(el: HTMLElement): void {
  observer ??= new ResizeObserver((entries) => {
    for (const e of entries) refresh(e.target as HTMLElement)
  })
  observer.observe(el)
}

export const cutTitle: Directive<HTMLElement> = {
  mounted(el) {
    watchSize(el)
    requestAnimationFrame(() => refresh(el))
  },
  updated(el) {
    requestAnimationFrame(() => refresh(el))
  },
  beforeUnmount(el) {
    observer?.unobserve(el)
  },
}
