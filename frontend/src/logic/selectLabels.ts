// How a drop-down entry is shown: a live reading kept apart from the name
// (it is left-to-right text, also inside a right-to-left page), and the name
// split where it stops sharing its beginning with the other entries, so a
// box too narrow for the whole name cuts the shared beginning and keeps the
// end that tells the entries apart.

export interface EntryParts {
  /** The reading before " · ", or empty. */
  reading: string
  /** The beginning of the name that other entries share (may be empty). */
  head: string
  /** The rest of the name: what tells this entry apart. */
  tail: string
  /** Everything, as one line: the entry's title. */
  full: string
}

export const LIVE_SEPARATOR = ' · '

/** The longest beginning of `a` that `b` shares, ended at a blank. */
function sharedHead(a: string, b: string): number {
  let i = 0
  while (i < a.length && i < b.length && a[i] === b[i]) i++
  if (i === a.length) return 0
  const blank = a.lastIndexOf(' ', i - 1)
  return blank < 0 ? 0 : blank + 1
}

/** For each label: where the part that tells it from the others begins. */
export function distinctStarts(labels: readonly string[]): Map<string, number> {
  const out = new Map<string, number>()
  for (const label of labels) {
    let start = 0
    for (const other of labels) if (other !== label) start = Math.max(start, sharedHead(label, other))
    out.set(label, start)
  }
  return out
}

/**
 * The parts of one entry: `label` its own name, `live` the text shown for it
 * (a reading, " · " and the name), `start` from `distinctStarts`.
 */
export function entryParts(label: string, live: string | undefined, start = 0): EntryParts {
  let reading = ''
  let name = live ?? label
  if (live !== undefined && live !== label && live.endsWith(LIVE_SEPARATOR + label)) {
    reading = live.slice(0, live.length - label.length - LIVE_SEPARATOR.length)
    name = label
  }
  const cut = name === label ? Math.min(start, name.length) : 0
  return { reading, head: name.slice(0, cut), tail: name.slice(cut), full: live ?? label }
}
