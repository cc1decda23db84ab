// What the screen and audio sampling of the back end read in the browser
// tests: a private X server with a painted screen, and a private PulseAudio
// server with a null sink as the default output, playing a tone into it.
import { spawn, spawnSync } from 'node:child_process'
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { WAIT_MS } from './harness.mjs'

const READY_MS = WAIT_MS
// One run of a small X or sound tool; a loaded machine can take seconds.
const TOOL_MS = 30_000

function exitOf(child) {
  return new Promise((res) => {
    if (child.exitCode !== null || child.signalCode !== null) res()
    else child.once('exit', () => res())
  })
}

async function end(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  await exitOf(child)
}

/** Xvfb on a display it picks; resolves to { display, paint(colour), stop() }. */
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const guard = () => child.kill('SIGKILL')
  process.once('exit', guard)
  const display = await new Promise((res, rej) => {
    let out = ''
    const timer = setTimeout(() => rej(new Error('Xvfb did not report a display')), READY_MS)
    child.once('error', (e) => rej(e))
    child.once('exit', () => rej(new Error('Xvfb ended early')))
    child.stdio[3].setEncoding('utf8').on('data', (d) => {
      out += d
      if (out.includes('\n')) {
        clearTimeout(timer)
        res(`:${out.trim()}`)
      }
    })
  })
  return {
    display,
    /** Fills the whole screen (the root window) with one colour, "#rrggbb". */
    paint(colour) {
      // display answers 1 after setting the root background; the picture is what counts.
      spawnSync('display', ['-display', display, '-window', 'root', '-size', '8x8', `xc:${colour}`], { timeout: TOOL_MS })
    },
    async stop() {
      process.off('exit', guard)
      await end(child)
    },
  }
}

/** 16-bit mono PCM WAV of a sine tone. */
function toneWav(hz, seconds, rate = 48000) {
  const n = Math.floor(seconds * rate)
  const b = Buffer.alloc(44 + 2 * n)
  b.write('RIFF', 0)
  b.writeUInt32LE(36 + 2 * n, 4)
  b.write('WAVEfmt ', 8)
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(rate, 24)
  b.writeUInt32LE(rate * 2, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36)
  b.writeUInt32LE(2 * n, 40)
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(0.7 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + 2 * i)
  return b
}

/**
 * A private PulseAudio server (anonymous native socket, a null sink as the
 * default output); resolves to { env, playTone(hz, seconds), stop() }, env
 * being what a client (the harness) needs to use it.
 */
export async function startPulse() {
  const dir = await mkdtemp(join(tmpdir(), 'zl-pulse-'))
  await mkdir(join(dir, 'run'))
  await chmod(join(dir, 'run'), 0o700)
  const socket = join(dir, 'native')
  await writeFile(
    join(dir, 'server.pa'),
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
      'load-module module-null-sink sink_name=zl_null rate=48000 channels=2 format=float32le\n' +
      'set-default-sink zl_null\n',
  )
  const serverEnv = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_RUNTIME_DIR: join(dir, 'run'),
    PULSE_RUNTIME_PATH: join(dir, 'run'),
    PULSE_STATE_PATH: join(dir, 'state'),
    XDG_CONFIG_HOME: join(dir, 'config'),
  }
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_COOKIE: join(dir, 'client-cookie') }
  // A server whose test process died leaves 5 minutes after its last client;
  // before that it waits for the back end, which comes late in a test.
  const child = spawn(
    'pulseaudio',
    ['-n', '-F', join(dir, 'server.pa'), '--daemonize=no', '--exit-idle-time=300', '--use-pid-file=no',
      '--system=false', '--log-level=notice', `--log-target=file:${join(dir, 'server.log')}`],
    { stdio: 'ignore', env: serverEnv },
  )
  const players = []
  const guard = () => {
    for (const p of players) p.kill('SIGKILL')
    child.kill('SIGKILL')
  }
  process.once('exit', guard)
  async function stop() {
    process.off('exit', guard)
    for (const p of players) await end(p)
    await end(child)
    await rm(dir, { recursive: true, force: true })
  }
  const deadline = Date.now() + READY_MS
  for (;;) {
    const probe = spawnSync('pactl', ['info'], { env: { ...serverEnv, ...env }, timeout: TOOL_MS })
    if (probe.status === 0) break
    if (child.exitCode !== null || Date.now() > deadline) {
      const log = await readFile(join(dir, 'server.log'), 'utf8').catch(() => '')
      await stop()
      throw new Error(`pulseaudio did not answer\n${log}`)
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  return {
    env,
    /** Plays a sine tone into the null sink; resolves once paplay runs. */
    async playTone(hz, seconds) {
      const wav = join(dir, `tone-${hz}.wav`)
      await writeFile(wav, toneWav(hz, seconds))
      const p = spawn('paplay', ['-d', 'zl_null', wav], { stdio: 'ignore', env: { ...serverEnv, ...env } })
      players.push(p)
    },
    /** How many recording streams the server has (the back end's capture is one). */
    recordingStreams() {
      const out = spawnSync('pactl', ['list', 'short', 'source-outputs'], {
        env: { ...serverEnv, ...env },
        timeout: TOOL_MS,
        encoding: 'utf8',
      })
      // A failed run is no count of nought.
      if (out.status !== 0) throw new Error(`pactl list: ${out.error?.message ?? out.stderr}`)
      return out.stdout.split('\n').filter(Boolean).length
    },
    stop,
  }
}
