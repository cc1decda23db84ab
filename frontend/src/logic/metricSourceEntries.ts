// The entries of a metric's source list on the settings page: "automatic"
// first, then the sensors. Automatic is the empty source of the settings
// store: the application chooses, at every reading, by its own rules.
import { LIVE_SEPARATOR } from './selectLabels'
import type { MetricOption } from './hardwareData'

/** The list's value for the automatic entry (a sensor id never looks like it). */
export const AUTO_SOURCE = '*auto*'

/** The list's value of a stored source. */
export function entryValue(stored: string | undefined): string {
  const id = (stored ?? '').trim()
  return id === '' ? AUTO_SOURCE : id
}

/** The stored source of a value chosen in the list. */
export function storedSource(value: string): string {
  return value === AUTO_SOURCE ? '' : value
}

/** An entry of the list; `own` when its label is a sensor's own name, not the interface's text. */
export interface SourceEntry extends MetricOption {
  own?: boolean
}

/** The automatic entry followed by the sensors. */
export function sourceEntries(options: readonly MetricOption[], autoLabel: string): SourceEntry[] {
  return [{ value: AUTO_SOURCE, label: autoLabel }, ...options.map((o) => ({ ...o, own: true }))]
}

/**
 * The live texts: each sensor's own, and for the automatic entry the reading
 * of the sensor the automatic choice reads now (none when it reads none).
 */
export function sourceLiveLabels(
  live: Readonly<Record<string, string>>,
  options: readonly MetricOption[],
  inEffect: string,
  autoLabel: string,
): Record<string, string> {
  const out: Record<string, string> = { ...live }
  const option = options.find((o) => o.value === inEffect)
  const text = option ? live[option.value] : undefined
  if (option && text?.endsWith(LIVE_SEPARATOR + option.label)) {
    out[AUTO_SOURCE] = text.slice(0, text.length - option.label.length) + autoLabel
  }
  return out
}
