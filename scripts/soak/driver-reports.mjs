// The window soak's reading of its page driver's report lines in the
// application's log.
import { open } from 'node:fs/promises'

/**
 * The latest report line of the page driver in the application's log, read
 * on from where the last look stopped. The page's silence is counted from its
 * first report on: before that the application is still starting, which the
 * start's own limit judges.
 */
export class DriverReports {
  constructor(file, now = Date.now) {
    this.file = file
    this.now = now
    this.offset = 0
    this.latest = null
    this.seenAt = null
    this.longestGapMs = 0 // between two ticks of the driver, as the page saw it
    this.longestSilenceMs = 0 // between two report lines, as the soak saw it
  }

  /** How long since the last report; 0 before the first. */
  silentMs() {
    return this.seenAt === null ? 0 : this.now() - this.seenAt
  }

  async update() {
    const handle = await open(this.file, 'r')
    try {
      const { size } = await handle.stat()
      if (size > this.offset) {
        const chunk = Buffer.alloc(size - this.offset)
        await handle.read(chunk, 0, chunk.length, this.offset)
        const text = chunk.toString('utf8')
        const end = text.lastIndexOf('\n') + 1 // whole lines only
        this.offset += Buffer.byteLength(text.slice(0, end))
        for (const m of text.slice(0, end).matchAll(/zl-soak-driver (\{.*\})\s*$/gm)) {
          // The wait up to this report counts as much as the one after the last.
          this.longestSilenceMs = Math.max(this.longestSilenceMs, this.silentMs())
          this.latest = JSON.parse(m[1])
          this.seenAt = this.now()
          this.longestGapMs = Math.max(this.longestGapMs, this.latest.gapMs ?? 0)
        }
      }
      this.longestSilenceMs = Math.max(this.longestSilenceMs, this.silentMs())
    } finally {
      await handle.close()
    }
    return this.latest
  }
}
