// Lists the npm packages that the built front end may bundle (every
// non-development entry of the lock file), one " name version (licence)"
// line each, in the indented form of a copyright file's field.
import { readFileSync } from 'node:fs'

const lock = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const lines = []
for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  if (!path.startsWith('node_modules/') || entry.dev || entry.devOptional) continue
  const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length)
  lines.push(` ${name} ${entry.version ?? '?'} (${entry.license ?? 'licence not stated'})`)
}
lines.sort()
process.stdout.write([...new Set(lines)].join('\n') + '\n')
