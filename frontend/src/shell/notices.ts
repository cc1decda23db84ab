import type { MessageReactive } from 'naive-ui'

/**
 * A loading notice becomes its success notice in place, gone after `ms` as
 * a new one would be: one notice drawn, instead of one folding away while
 * another unfolds (each a layout of the whole page).
 */
export function settleNotice(notice: MessageReactive, content: string, ms = 3000): void {
  notice.type = 'success'
  notice.content = content
  setTimeout(() => notice.destroy(), ms)
}
