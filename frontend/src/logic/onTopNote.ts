// The note beside the always-on-top switch: on a desktop that keeps
// always-on-top to itself (a Wayland session) the switch changes nothing,
// and the page says where the desktop offers it instead.

export const ON_TOP_NOTE_KEY = 'setting.AlwaysOnTopByDesktop'

/**
 * The note's message key, or null. `ask` is the back end's answer to
 * whether the desktop decides; only a plain true shows the note, and a
 * failed question shows none (the switch then works as it always did).
 */
export async function onTopNoteKey(ask: () => Promise<unknown>): Promise<string | null> {
  try {
    return (await ask()) === true ? ON_TOP_NOTE_KEY : null
  } catch {
    return null
  }
}
