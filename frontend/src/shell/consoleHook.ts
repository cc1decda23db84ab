// Forwards the page's console to the back end's log, so that front-end
// failures land in the exported logs.
import { LogLevel, type LogLevelNumber } from '../bridge/framework'

// The bridge of older web views printed this for late answers; it is noise.
const NOISE = /Couldn't find callback id/i

export type ConsoleMethod = 'log' | 'debug' | 'info' | 'warn' | 'error'

const LEVELS: Record<ConsoleMethod, LogLevelNumber> = {
  log: LogLevel.Trace,
  debug: LogLevel.Debug,
  info: LogLevel.Info,
  warn: LogLevel.Warn,
  error: LogLevel.Error,
}

export type LogWriter = (level: LogLevelNumber, message: string, location: string) => Promise<unknown>

function argText(arg: unknown): string {
  if (typeof arg === 'string') return arg
  if (arg instanceof Error) return arg.stack ?? `${arg.name}: ${arg.message}`
  try {
    const json = JSON.stringify(arg)
    if (json !== undefined) return json
  } catch {
    // circular or otherwise unserialisable: fall back to its text form
  }
  return String(arg)
}

export function joinArgs(args: unknown[]): string {
  return args.map(argText).join(' ')
}

/**
 * The caller's place: "function (file:line:column)" from a stack in V8 or
 * WebKit form. The first `skip` frames are the hook's own.
 */
export function callerLocation(stack: string | undefined, skip = 1): string {
  if (!stack) return ''
  const frames = stack
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !/^\w*Error\b/.test(l))
  for (const frame of frames.slice(skip)) {
    // V8: "at fn (url:1:2)" or "at url:1:2"
    let m = /^at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/.exec(frame)
    if (m) return `${m[1] ?? '<anonymous>'} (${m[2]}:${m[3]}:${m[4]})`
    // WebKit: "fn@url:1:2" or "url:1:2"
    m = /^(?:(.*?)@)?(.+?):(\d+):(\d+)$/.exec(frame)
    if (m) return `${m[1] || '<anonymous>'} (${m[2]}:${m[3]}:${m[4]})`
  }
  return ''
}

/** Wraps the console methods; answers a function that restores them. */
export function attachConsoleToLog(target: Console, write: LogWriter): () => void {
  const originals = new Map<ConsoleMethod, (...args: unknown[]) => void>()
  for (const method of Object.keys(LEVELS) as ConsoleMethod[]) {
    const original = target[method].bind(target) as (...args: unknown[]) => void
    originals.set(method, target[method] as (...args: unknown[]) => void)
    target[method] = (...args: unknown[]) => {
      const text = joinArgs(args)
      if (NOISE.test(text)) return
      original(...args)
      try {
        write(LEVELS[method], text, callerLocation(new Error().stack)).catch(() => {})
      } catch {
        // a failed write never disturbs the page
      }
    }
  }
  return () => {
    for (const [method, fn] of originals) target[method] = fn
  }
}
