// What the soak modes share besides memory: their settings, starting and
// stopping the program under soak, reading a log as it grows, and counting
// the frames each simulated screen took from the device log.
import { spawn } from 'node:child_process'
import { cp, mkdir, open } from 'node:fs/promises'
import { join } from 'node:path'
import { StringDecoder } from 'node:string_decoder'

/** A positive number (or 0, when allowed) from the environment, or the fallback; exits 2 on anything else. */
export function setting(name, fallback, { allowZero = false } = {}) {
  const raw = process.env[name]
  if (raw === undefined || raw === '') return fallback
  const v = Number(raw)
  if (!Number.isFinite(v) || v < 0 || (v === 0 && !allowZero)) {
    console.error(`soak: ${name} must be a ${allowZero ? 'non-negative' : 'positive'} number, not '${raw}'`)
    process.exit(2)
  }
  return v
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** A screen's device key, as the system makes it from its ids and serial. */
export function screenKey({ vendorId, productId, serial }) {
  const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, '0')
  return `USB\\VID_${hex4(vendorId)}&PID_${hex4(productId)}\\${serial}`
}

// A soak stopped by a signal still takes the processes it started down with
// it: the handlers that do so run on exit, which a signal alone skips.
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) process.once(signal, () => process.exit(128 + number))

/**
 * Starts argv with its standard error in a file (hours of log cost no memory
 * here) and its standard output piped, in a process group of its own: a
 * wrapper (SOAK_WRAPPER) and the program it runs go down together, by
 * killLaunched or when the soak itself ends first.
 */
export async function launch(argv, { stderrFile, env = process.env }) {
  const stderr = await open(stderrFile, 'w')
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', stderr.fd], env, detached: true })
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })))
  const started = new Promise((resolveStart, reject) => {
    child.once('spawn', resolveStart)
    child.once('error', (e) => reject(new Error(`cannot start ${argv[0]}: ${e.message}`)))
  })
  const launched = { child, exited }
  process.once('exit', () => killLaunched(launched))
  try {
    await started
  } finally {
    await stderr.close()
  }
  return launched
}

/** SIGKILL to every process of a launch's group: the wrapper, the program under it and theirs. */
export function killLaunched({ child }) {
  try {
    process.kill(-child.pid, 'SIGKILL')
  } catch {
    // the group is gone already
  }
}

/**
 * SIGTERM to pid (the program itself: a wrapper passes no signal on), then
 * waits for the launched process to end; fails when it takes longer than
 * waitMs or ends with a code other than 0.
 */
export async function stopProcess(pid, { child, exited }, waitMs) {
  process.kill(pid, 'SIGTERM')
  let timer
  const late = new Promise((r) => (timer = setTimeout(() => r(null), waitMs)))
  const result = await Promise.race([exited, late])
  clearTimeout(timer) // the soak ends as soon as the program has
  if (result === null) {
    killLaunched({ child })
    throw new Error(`still running ${waitMs / 1000} s after SIGTERM`)
  }
  if (result.code !== 0) throw new Error(`ended with code ${result.code}, signal ${result.signal}`)
}

/** The whole lines a growing file gained since the last read (none while it does not exist yet). */
export class FileLines {
  constructor(file) {
    this.file = file
    this.offset = 0
    this.rest = ''
    // A character cut between two reads is kept for the next.
    this.decoder = new StringDecoder('utf8')
  }

  async read() {
    let handle
    try {
      handle = await open(this.file, 'r')
    } catch {
      return []
    }
    const out = []
    try {
      const chunk = Buffer.alloc(1 << 20)
      for (;;) {
        const { bytesRead } = await handle.read(chunk, 0, chunk.length, this.offset)
        if (bytesRead === 0) break
        this.offset += bytesRead
        const lines = (this.rest + this.decoder.write(chunk.subarray(0, bytesRead))).split('\n')
        this.rest = lines.pop()
        out.push(...lines)
      }
    } finally {
      await handle.close()
    }
    return out
  }
}

/**
 * Frame writes per screen serial in a device log (one JSON line per write; a
 * frame is a write on endpoint 2 that starts with the frame magic EE FF C0 A1),
 * read on from where the last count stopped.
 */
export class DeviceLogFrames {
  constructor(file) {
    this.lines = new FileLines(file)
    this.counts = new Map()
  }

  /** Reads what was added since the last call; answers the totals per serial. */
  async update() {
    for (const line of await this.lines.read()) this.count(line)
    return this.counts
  }

  count(line) {
    if (!line) return
    const row = JSON.parse(line)
    const head = row.head ?? row.bytes ?? ''
    if (row.kind === 'winusb' && row.endpoint === 2 && head.startsWith('eeffc0a1'))
      this.counts.set(row.serial, (this.counts.get(row.serial) ?? 0) + 1)
  }
}

// A private X server on a free display, as the window tests start one.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  process.once('exit', () => child.kill('SIGKILL'))
  const display = await new Promise((resolveDisplay, reject) => {
    let text = ''
    child.once('error', (e) => reject(new Error(`cannot start Xvfb: ${e.message}`)))
    child.once('exit', () => reject(new Error('Xvfb ended before it reported a display')))
    child.stdio[3].setEncoding('utf8').on('data', (d) => {
      text += d
      if (text.includes('\n')) resolveDisplay(`:${text.trim()}`)
    })
  })
  return { child, display }
}

/**
 * A fresh home under dir (HOME and the XDG folders: the web view's profile
 * lives there) and an install folder with the built resources, for
 * zephyrline-sim; answers the install folder and the environment to start it in.
 */
export async function prepareSimHome(dir, resources) {
  const home = join(dir, 'home')
  for (const sub of ['config', 'data', 'cache', 'runtime']) await mkdir(join(home, sub), { recursive: true, mode: 0o700 })
  const install = join(dir, 'install')
  for (const part of ['cache', 'ffmpeg', 'HWINFO', 'system32'])
    await cp(join(resources, part), join(install, 'resources', part), { recursive: true, verbatimSymlinks: true })
  return {
    install,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
      GDK_BACKEND: 'x11',
    },
  }
}
