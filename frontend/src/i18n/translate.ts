// Message lookup: current locale, then English, then the key itself.
export type MessageGroup = Record<string, string>
export type MessageTable = Record<string, MessageGroup>
export type MessageParams = Record<string, string | number>

function find(table: MessageTable | undefined, key: string): string | undefined {
  if (!table) return undefined
  const dot = key.indexOf('.')
  if (dot < 0) return undefined
  const text = table[key.slice(0, dot)]?.[key.slice(dot + 1)]
  return typeof text === 'string' ? text : undefined
}

/** Replaces each {name} that has a parameter; others stay as written. */
export function fillPlaceholders(text: string, params?: MessageParams): string {
  if (!params) return text
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  )
}

export function lookup(
  tables: Record<string, MessageTable>,
  locale: string,
  fallback: string,
  key: string,
  params?: MessageParams,
): string {
  const text = find(tables[locale], key) ?? find(tables[fallback], key) ?? key
  return fillPlaceholders(text, params)
}

/** The placeholder names of a text, sorted. */
export function placeholdersOf(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}
