// What the first render needs in hand, so that no later frame shows less
// than the one before it: the web font's faces for the texts of the language
// in use (a text laid out before its face is in is drawn in a fallback font,
// then laid out again once the face comes) and the theme's background
// drawing (a picture still loading paints nothing). Waited for only so long:
// what comes later is used when it comes.

/** How long the first render waits for the faces and the drawing. */
export const FIRST_PAINT_WAIT_MS = 1500

/** The family the style sheet names first. */
export const INTERFACE_FONT = 'Nunito'

/** The weights the style sheets use (600 is drawn with the 700 face). */
export const INTERFACE_FONT_WEIGHTS = [400, 700, 800] as const

// Readings, units, sensor and device names: whatever the language, the page
// shows Latin letters and digits.
const PRINTABLE_ASCII = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join('')

export interface FirstPaintDeps {
  /** Loads the faces of `font` that `text` needs (the document's FontFaceSet.load). */
  loadFont: (font: string, text: string) => Promise<unknown>
  /** Loads and decodes a picture. */
  decodePicture: (url: string) => Promise<unknown>
  sleep: (ms: number) => Promise<void>
}

/**
 * "ready": every face and picture is in; "incomplete": something failed to
 * load (the fallback font or no background for it); "late": the wait ran
 * out. Never rejects.
 */
export type FirstPaintOutcome = 'ready' | 'incomplete' | 'late'

/** Each character of the texts once, printable ASCII always among them. */
export function charactersOf(texts: Iterable<string>): string {
  const seen = new Set<string>(PRINTABLE_ASCII)
  for (const text of texts) for (const ch of text) seen.add(ch)
  return [...seen].join('')
}

export function readyForFirstPaint(
  deps: FirstPaintDeps,
  want: { texts: Iterable<string>; pictures: string[] },
  limitMs = FIRST_PAINT_WAIT_MS,
): Promise<FirstPaintOutcome> {
  const text = charactersOf(want.texts)
  // A dependency that throws counts as one that failed.
  const attempt = (job: () => Promise<unknown>) => new Promise((resolve) => resolve(job()))
  const jobs = [
    ...INTERFACE_FONT_WEIGHTS.map((w) => attempt(() => deps.loadFont(`${w} 16px ${INTERFACE_FONT}`, text))),
    ...want.pictures.map((url) => attempt(() => deps.decodePicture(url))),
  ]
  const settled = Promise.allSettled(jobs).then(
    (all): FirstPaintOutcome => (all.every((r) => r.status === 'fulfilled') ? 'ready' : 'incomplete'),
  )
  return Promise.race([settled, deps.sleep(limitMs).then((): FirstPaintOutcome => 'late')])
}
