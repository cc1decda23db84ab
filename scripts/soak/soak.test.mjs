// The soak's own parts that judge and clean up: run by CTest (label soak).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { appendFile, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { killLaunched, launch, sleep } from './common.mjs'
import { DriverReports } from './driver-reports.mjs'
import { findProgramPids } from './memory.mjs'

const running = async (pid) => {
  try {
    // A zombie has ended; only its parent has not looked yet.
    return !/^\d+ \(.*\) Z/.test(await readFile(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

test('a wrapper and the program under it go down together', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'zl-soak-test-'))
  try {
    // A wrapper that keeps running beside its program, as heaptrack does.
    const launched = await launch(['/bin/sh', '-c', 'sleep 300; true'], { stderrFile: join(dir, 'stderr') })
    let program = []
    for (let i = 0; i < 200 && program.length === 0; i++) {
      program = findProgramPids(launched.child.pid, 'sleep')
      if (program.length === 0) await sleep(50)
    }
    assert.equal(program.length, 1, 'the program under the wrapper')
    killLaunched(launched)
    await launched.exited
    for (let i = 0; i < 200 && (await running(program[0])); i++) await sleep(50)
    assert.equal(await running(program[0]), false, 'the program was left running')
  } finally {
    await rm(dir, { recursive: true, force: true })
  }
})

test("the page's silence is counted from its first report", async () => {
  const dir = await mkdtemp(join(tmpdir(), 'zl-soak-test-'))
  const log = join(dir, 'app.stderr')
  const report = (opens) => `[x][INFO] console: zl-soak-driver ${JSON.stringify({ opens, gapMs: 20 })}\n`
  // [seconds to the first report, seconds to the next, the longest silence seen]
  const cases = [
    [32, 5, 5],
    [0, 31, 31],
    [90, 0, 0],
  ]
  try {
    for (const [start, gap, longest] of cases) {
      let now = 0
      await writeFile(log, 'starting\n')
      const reports = new DriverReports(log, () => now)
      for (now = 0; now < start * 1000; now += 1000) await reports.update()
      await appendFile(log, report(1))
      await reports.update()
      now += gap * 1000
      await appendFile(log, report(2))
      assert.deepEqual((await reports.update()).opens, 2)
      assert.equal(reports.longestSilenceMs, longest * 1000, `first report after ${start} s, next after ${gap} s`)
      assert.equal(reports.silentMs(), 0)
    }
  } finally {
    await rm(dir, { recursive: true, force: true })
  }
})
