// The stored language before the root view's first render, so that no frame
// shows another language or direction. The back end's answer decides; one
// that is slow to come holds the page back only so long and is applied when
// it comes.

/** How long the first render waits for the stored language. */
export const START_LOCALE_WAIT_MS = 2000

export interface StartLocaleDeps {
  /** The stored code, as the back end answers it. */
  read: () => Promise<unknown>
  /** The language in use, whose tables are in already. */
  current: () => string
  /** Applies a known code once its tables are in; false for anything else. */
  load: (code: unknown) => Promise<boolean>
  sleep: (ms: number) => Promise<void>
}

/**
 * "applied": the stored language is in use; "kept": the start language
 * stays (no answer, an unknown code, or its tables failed to load);
 * "late": the wait ran out, and the answer will apply when it comes.
 * Never rejects.
 */
export type StartLocaleOutcome = 'applied' | 'kept' | 'late'

export function startLocale(deps: StartLocaleDeps, limitMs = START_LOCALE_WAIT_MS): Promise<StartLocaleOutcome> {
  const settled = deps
    .read()
    // The start language needs nothing more before the first render (its
    // English fallback comes with the boot step).
    .then((code) => code === deps.current() || deps.load(code))
    .then(
      (applied): StartLocaleOutcome => (applied ? 'applied' : 'kept'),
      (): StartLocaleOutcome => 'kept',
    )
  return Promise.race([settled, deps.sleep(limitMs).then((): StartLocaleOutcome => 'late')])
}
