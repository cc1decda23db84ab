// Runs the browser suites (or the files named), each file a process of its
// own with its harness and its Chromium. Only as many run at once as the
// cores carry: a page starved of CPU misses its waits however long they are.
// ZL_BROWSER_JOBS overrides the count.
import { readdir } from 'node:fs/promises'
import { availableParallelism } from 'node:os'
import { join, resolve } from 'node:path'
import { run } from 'node:test'
import { tap } from 'node:test/reporters'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))

// Suites at once: one per three cores the process may use, one to three.
const asked = Number.parseInt(process.env.ZL_BROWSER_JOBS ?? '', 10)
const jobs = asked > 0 ? asked : Math.min(3, Math.max(1, Math.floor(availableParallelism() / 3)))

const named = process.argv.slice(2).map((f) => resolve(f))
const files = named.length
  ? named
  : (await readdir(here))
      .filter((f) => f.endsWith('.test.mjs'))
      .sort()
      .map((f) => join(here, f))

const stream = run({ files, concurrency: jobs })
stream.on('test:fail', () => {
  process.exitCode = 1
})
stream.compose(tap).pipe(process.stdout)
