// What the window shows while its page comes back after the web process
// ended: the real application (zephyrline-sim) under a private X server, on
// a simulated screen playing a clip theme. Once the page under test is up
// (the hardware monitor with its readings, or the screen's panel playing
// its clip), the window's web process is killed (SIGKILL) and the window is
// captured every 100 ms (ffmpeg's X11 grab, each picture stamped with when
// it was taken) until the reloaded page is back, the window has let go of
// the old page's picture, and a second more. Each picture is kept as a PNG and judged: how much of
// the window is black, and what the page showed at that moment (its driver,
// bench/reload-driver.js, reports every change).
//
//   node bench/reload_frames.mjs [--page monitor|screens] [--theme dark|light] [--out DIR] [--kills N] [--keep]
//                                [--language CODE] [--again]
//
// --out defaults to /tmp/zl-shots-reload/<page>-<theme>; each kill's
// pictures go to <out>/kill-N/NNNN.png with summary.txt beside them. --keep
// keeps the working folder (the application's log, its home) to look at.
// --language stores that language for the start (zh-Hans otherwise);
// --again kills the reloading page's web process once more as soon as that
// page runs (a crash in the middle of the reload).
// ZL_SIM_APP names another build of zephyrline-sim.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { mkdir, mkdtemp, readdir, readFile, rename, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { basename, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import { FileLines, killLaunched, launch, prepareSimHome, screenKey, sleep, startXvfb, stopProcess } from '../scripts/soak/common.mjs'
import { findProgramPid, findProgramPids } from '../scripts/soak/memory.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const root = resolve(here, '..')
const { values: opts } = parseArgs({
  options: {
    page: { type: 'string', default: 'screens' },
    theme: { type: 'string', default: 'dark' },
    out: { type: 'string' },
    kills: { type: 'string', default: '1' },
    keep: { type: 'boolean', default: false },
    language: { type: 'string' },
    again: { type: 'boolean', default: false },
  },
})
if (!['monitor', 'screens'].includes(opts.page) || !['dark', 'light'].includes(opts.theme)) {
  console.error('usage: node bench/reload_frames.mjs [--page monitor|screens] [--theme dark|light] [--out DIR] [--kills N]')
  process.exit(2)
}
const OUT = resolve(opts.out ?? `/tmp/zl-shots-reload/${opts.page}-${opts.theme}`)
const KILLS = Math.max(1, Number(opts.kills) || 1)
const APP = resolve(process.env.ZL_SIM_APP ?? join(root, 'build/default/zephyrline-sim'))
const RESOURCES = join(root, 'build/default/resources')
const PERIOD_MS = 100
// The page is left this long once up before its process is killed.
const SETTLE_MS = 3000
const LIMIT_MS = 60_000
// The window's size (the application's fixed size) on the 1920 x 1080 screen.
const WINDOW = { width: 1440, height: 900 }

const screen = { serial: 'RELOADCLIP', vendorId: 0x5ad2, productId: 0x4010 }
const key = screenKey(screen)
const record = {
  version: 1,
  themes: [{ id: 'theme-1', fileName: '640x480px01.mp4', custom: false, widgets: [] }],
  activeFileName: '640x480px01.mp4',
  activeThemeId: 'theme-1',
  brightness: 85,
  rotate: 0,
}

/** The page driver's reports in the application's log, read as they come, with a wait for the first that passes a test. */
class PageReports {
  constructor(file) {
    this.lines = new FileLines(file)
    this.all = []
    // When the window let go of the ended page's picture (as the log tells, read every 20 ms).
    this.uncovered = []
  }
  async update() {
    for (const line of await this.lines.read()) {
      const m = /CONSOLE LOG zl-reload (\{.*\})\s*$/.exec(line)
      if (m) this.all.push(JSON.parse(m[1]))
      if (line.includes('shows its reloaded page')) this.uncovered.push(Date.now())
    }
  }
  async until(test, ms = LIMIT_MS) {
    const end = Date.now() + ms
    for (;;) {
      await this.update()
      const seen = this.all.find(test)
      if (seen) return seen
      if (Date.now() > end) throw new Error('the page never reported what was waited for')
      await sleep(20)
    }
  }
}

/** Where the window lies on the screen: the top-level window of its title and size. */
async function windowOrigin(display) {
  const child = spawn('xwininfo', ['-display', display, '-root', '-tree'], { stdio: ['ignore', 'pipe', 'ignore'] })
  let text = ''
  child.stdout.setEncoding('utf8').on('data', (d) => (text += d))
  await once(child, 'exit')
  const m = new RegExp(`"ZEPHYRLINE".*\\s${WINDOW.width}x${WINDOW.height}[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)`).exec(text)
  if (!m) throw new Error('the window was not found on the screen')
  return { x: Number(m[1]), y: Number(m[2]) }
}

/**
 * Captures the window every PERIOD_MS into dir until stopped; answers once
 * the first picture is written. Each picture is named by when it was taken
 * (wall clock, milliseconds; a busy machine takes some late, and the names
 * say so); `stop` renames them NNNN.png in order and answers their times.
 */
async function startCapture(display, origin, dir) {
  await mkdir(dir, { recursive: true })
  const child = spawn(
    'ffmpeg',
    ['-v', 'error', '-use_wallclock_as_timestamps', '1', '-f', 'x11grab', '-draw_mouse', '0',
      '-framerate', String(1000 / PERIOD_MS), '-video_size', `${WINDOW.width}x${WINDOW.height}`,
      '-i', `${display}+${origin.x},${origin.y}`, '-copyts', '-fps_mode', 'passthrough',
      '-enc_time_base', '1/1000', '-frame_pts', '1', join(dir, 'at-%d.png')],
    { stdio: ['pipe', 'ignore', 'inherit'] },
  )
  const exited = once(child, 'exit')
  const started = Date.now()
  while ((await readdir(dir)).length === 0) {
    if (Date.now() - started > LIMIT_MS) throw new Error('ffmpeg made no picture')
    await sleep(20)
  }
  return {
    async stop() {
      child.stdin.end('q')
      await exited
      // The name holds the time in milliseconds cut to 32 bits: the full
      // time is the one of that remainder nearest to now.
      const now = Date.now()
      const wrap = 2 ** 32
      const shots = (await readdir(dir))
        .map((name) => /^at-(-?\d+)\.png$/.exec(name))
        .filter(Boolean)
        .map(([name, cut]) => {
          const low = ((Number(cut) % wrap) + wrap) % wrap
          return { name, at: low + Math.round((now - low) / wrap) * wrap }
        })
        .sort((a, b) => a.at - b.at)
      for (const [i, shot] of shots.entries()) await rename(join(dir, shot.name), join(dir, `${String(i + 1).padStart(4, '0')}.png`))
      return shots.map((shot) => shot.at)
    },
  }
}

/** Each picture's share of near-black pixels (the window's own area) and the mean level, in order. */
async function judgeFrames(dir) {
  const child = spawn('ffmpeg', ['-v', 'error', '-i', join(dir, '%04d.png'), '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const size = WINDOW.width * WINDOW.height * 3
  const out = []
  let pending = Buffer.alloc(0)
  for await (const chunk of child.stdout) {
    pending = Buffer.concat([pending, chunk])
    while (pending.length >= size) {
      const frame = pending.subarray(0, size)
      pending = pending.subarray(size)
      let black = 0
      let sum = 0
      for (let i = 0; i < size; i += 3) {
        const r = frame[i]
        const g = frame[i + 1]
        const b = frame[i + 2]
        if (r <= 6 && g <= 6 && b <= 6) black++
        sum += r + g + b
      }
      out.push({ black: black / (size / 3), mean: sum / size, frame: Buffer.from(frame) })
    }
  }
  return out
}

/** How much of the preview's box (x, y, w, h in the window) is near black. */
function boxBlack(frame, [x0, y0, w, h]) {
  let black = 0
  let n = 0
  for (let y = y0 + 2; y < y0 + h - 2; y += 2)
    for (let x = x0 + 2; x < x0 + w - 2; x += 2) {
      const i = (y * WINDOW.width + x) * 3
      n++
      if (frame[i] <= 12 && frame[i + 1] <= 12 && frame[i + 2] <= 12) black++
    }
  return n ? black / n : 0
}

async function main() {
  const dir = await mkdtemp(join(tmpdir(), 'zl-reload-frames-'))
  const { install, env: home } = await prepareSimHome(dir, RESOURCES)
  await writeFile(join(dir, 'devices.json'), JSON.stringify([{ kind: 'winusb', ...screen }]))
  if (opts.language) await writeFile(join(install, 'config.json'), JSON.stringify({ Language: opts.language, ProcessPriority: 'high' }))
  const driver = await readFile(join(here, 'reload-driver.js'), 'utf8')
  await writeFile(join(dir, 'driver.js'), `const RELOAD = ${JSON.stringify({ page: opts.page, theme: opts.theme, key, record })}\n${driver}`)
  await rm(OUT, { recursive: true, force: true })
  await mkdir(OUT, { recursive: true })

  const xvfb = await startXvfb()
  const env = { ...home, ZEPHYRLINE_CONSOLE: '1', DISPLAY: xvfb.display }
  const argv = [APP, '--devices', join(dir, 'devices.json'), '--install-dir', install, '--page-script', join(dir, 'driver.js')]
  const launched = await launch(argv, { stderrFile: join(dir, 'app.stderr'), env })
  launched.child.stdout.resume()
  const reports = new PageReports(join(dir, 'app.stderr'))
  let ok = true
  const lines = [`reload_frames: ${opts.page} page, ${opts.theme} theme, a picture every ${PERIOD_MS} ms`]
  try {
    const pid = findProgramPid(launched.child.pid, basename(APP))
    if (!pid) throw new Error('the application did not start')
    await reports.until((r) => r.first && r.back)
    for (let kill = 1; kill <= KILLS; kill++) {
      await sleep(SETTLE_MS)
      const shots = join(OUT, `kill-${kill}`)
      const capture = await startCapture(xvfb.display, await windowOrigin(xvfb.display), shots)
      await sleep(3 * PERIOD_MS)
      const web = findProgramPids(pid, 'WebKitWebProcess')
      const killedAt = Date.now()
      for (const p of web) process.kill(p, 'SIGKILL')
      await reports.update()
      const seen = reports.all.length
      if (opts.again) {
        await reports.until((r) => r.t > killedAt && !r.first && reports.all.indexOf(r) >= seen)
        for (const p of findProgramPids(pid, 'WebKitWebProcess')) process.kill(p, 'SIGKILL')
      }
      const uncoveredBefore = reports.uncovered.length
      const back = await reports.until((r) => r.t > killedAt && r.back && !r.first)
      // A second more, and until the window let go of the old picture.
      const until = Date.now() + 1000
      while (Date.now() < until || (reports.uncovered.length === uncoveredBefore && Date.now() < until + LIMIT_MS)) {
        await reports.update()
        await sleep(20)
      }
      const times = await capture.stop()
      const uncoveredAt = reports.uncovered[uncoveredBefore]

      // What the page showed at each picture's time: its last report before it.
      const after = reports.all.slice(seen)
      const shownAt = (t) => {
        let s = t < killedAt ? { view: 'before' } : { view: 'dead' }
        for (const r of after) if (r.t <= t) s = r
        // Under the ended page's picture the user sees none of it.
        if (t >= killedAt && uncoveredAt !== undefined && t < uncoveredAt) return { ...s, covered: true }
        return s
      }
      const frames = await judgeFrames(shots)
      const rows = []
      let black = 0
      let empty = 0
      let converting = 0
      let afterKill = 0
      frames.forEach((f, i) => {
        const t = times[i]
        const s = shownAt(t)
        const dark = f.black > 0.9
        // The preview's box black while the panel is up: it shows nothing.
        const seen = !s.covered
        const blankBox = seen && s.view === 'panel' && s.box && boxBlack(f.frame, s.box) > 0.97
        const emptyPanel = seen && (s.view === 'empty' || blankBox)
        const conversion = seen && (s.loading ?? '').startsWith('converting')
        if (t >= killedAt) {
          afterKill++
          black += dark ? 1 : 0
          empty += emptyPanel ? 1 : 0
          converting += conversion ? 1 : 0
        }
        rows.push(
          `${String(i + 1).padStart(4, '0')}.png  ${String(t - killedAt).padStart(6)} ms  black ${(100 * f.black).toFixed(0).padStart(3)}%  ` +
            `mean ${f.mean.toFixed(0).padStart(3)}  ${s.covered ? 'old picture over ' : ''}page ${s.view}${s.loading ? ` [${s.loading}]` : ''}` +
            `${blankBox ? '  PREVIEW BLANK' : ''}${emptyPanel && !blankBox ? '  EMPTY' : ''}${conversion ? '  CONVERSION' : ''}${dark ? '  BLACK' : ''}`,
        )
      })
      const firstNew = after.find((r) => r.t > killedAt)
      const summary =
        `kill ${kill}: page loading again after ${firstNew ? firstNew.t - killedAt : '?'} ms, back after ${back.t - killedAt} ms, ` +
        `${uncoveredAt === undefined ? 'no cover' : `the old picture let go of after ${uncoveredAt - killedAt} ms`}; ` +
        `pictures after the kill: ${afterKill}, black ${black}, empty panel ${empty}, conversion layer ${converting}`
      lines.push(summary)
      await writeFile(join(shots, 'summary.txt'), `${summary}\n\n${rows.join('\n')}\n\npage reports after the kill:\n${after.map((r) => JSON.stringify({ ...r, t: r.t - killedAt })).join('\n')}\n`)
      console.log(summary)
      console.log(`  pictures and summary.txt in ${shots}`)
    }
    await stopProcess(pid, launched, 60_000)
  } catch (e) {
    console.error(`reload_frames: ${e.stack ?? e}`)
    ok = false
    killLaunched(launched)
  } finally {
    xvfb.child.kill('SIGTERM')
  }
  await writeFile(join(OUT, 'summary.txt'), `${lines.join('\n')}\n`)
  if (ok && !opts.keep) await rm(dir, { recursive: true, force: true })
  else console.log(`reload_frames: kept ${dir}`)
  return ok ? 0 : 1
}

process.exitCode = await main()
