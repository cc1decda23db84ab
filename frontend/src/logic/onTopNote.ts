// The note beside the always-on-top switch: on a desktop that keeps
// always-on-top to itself (a Wayland session) the switch changes nothing,
// and the page says where the desktop offers it instead: the window menu,
// with its key on GNOME (Alt+Space) and KDE Plasma (Alt+F3), without one on
// another desktop.

export const ON_TOP_NOTE_KEYS = {
  gnome: 'setting.AlwaysOnTopByDesktop',
  kde: 'setting.AlwaysOnTopByDesktopKde',
  other: 'setting.AlwaysOnTopByDesktopOther',
} as const

/**
 * The note's message key, or null. `ask` is the back end's answer to
 * whether the desktop decides: false, or `{ desktop }` naming the desktop
 * ("gnome", "kde", "other"; a name this page does not know is another
 * desktop). Older back ends answer a plain true, which meant GNOME's note.
 * Any other answer, or a failed question, shows none (the switch then works
 * as it always did).
 */
export async function onTopNoteKey(ask: () => Promise<unknown>): Promise<string | null> {
  let answer: unknown
  try {
    answer = await ask()
  } catch {
    return null
  }
  if (answer === true) return ON_TOP_NOTE_KEYS.gnome
  if (typeof answer !== 'object' || answer === null) return null
  const desktop = (answer as { desktop?: unknown }).desktop
  if (typeof desktop !== 'string') return null
  return desktop === 'gnome' || desktop === 'kde' ? ON_TOP_NOTE_KEYS[desktop] : ON_TOP_NOTE_KEYS.other
}
