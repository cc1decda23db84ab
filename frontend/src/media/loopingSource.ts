// A video element fed a clip as one endless stream through a media source:
// the clip is appended pass after pass and played passes are dropped, so the
// clip loops without the element ever reaching its end or seeking back to
// the start. The desktop web view's media player can hang its process on a
// seek of a clip it plays from an address; a preview left open loops a short
// clip thousands of times an hour.
import { clipTimeOf, planLoopFeed, streamTimeFor, type StreamSpan } from '../logic/clipLoop'
import { segmentClip, type ClipSegments } from './clipSegments'

/** How often the stream is topped up. */
const FEED_MS = 250
/** A media source that has not opened by then is given up for the clip's address. */
const OPEN_TIMEOUT_MS = 8000
/** Larger clips play from their address: their passes are long and seldom looped, and two of them would fill the media source. */
export const LOOPING_SOURCE_MAX_BYTES = 32 * 1024 * 1024

const segmented = new Map<string, Promise<ClipSegments | null>>()
// The bytes behind blob addresses made here: the web view fetches no blob
// address from the page's own scheme.
const blobs = new Map<string, Blob>()

/** A blob address for a clip's bytes, whose bytes a looping source can read again. */
export function clipBlobUrl(blob: Blob): string {
  const url = URL.createObjectURL(blob)
  blobs.set(url, blob)
  return url
}

async function bytesBehind(url: string): Promise<ArrayBuffer | null> {
  const blob = blobs.get(url)
  if (blob) return blob.arrayBuffer()
  const res = await fetch(url)
  return res.ok ? res.arrayBuffer() : null
}

/**
 * The clip behind a playable address, cut for a media source; null when this
 * web view has no media source for it or the clip cannot be cut. Kept per
 * address, as the addresses are.
 */
export function loopingClipFor(url: string): Promise<ClipSegments | null> {
  if (typeof MediaSource === 'undefined') return Promise.resolve(null)
  let clip = segmented.get(url)
  if (!clip) {
    clip = (async () => {
      const bytes = await bytesBehind(url)
      if (!bytes || bytes.byteLength > LOOPING_SOURCE_MAX_BYTES) return null
      const cut = segmentClip(bytes)
      return cut && MediaSource.isTypeSupported(cut.mime) ? cut : null
    })().catch(() => null)
    segmented.set(url, clip)
  }
  return clip
}

export class LoopingSource {
  private source: MediaSource | null = null
  private buffer: SourceBuffer | null = null
  private passes = 0
  private timer: ReturnType<typeof setInterval> | null = null
  private feeding = false
  private failed = false
  /** A seek asked for while the stream was being topped up; made once that is done. */
  private pendingSeek: number | null = null

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly clip: ClipSegments,
  ) {}

  get period(): number {
    return this.clip.period
  }

  /** Attaches the stream to the video; resolves once the first pass is in. */
  async attach(): Promise<void> {
    const source = new MediaSource()
    this.source = source
    const address = URL.createObjectURL(source)
    this.video.src = address
    try {
      await new Promise<void>((resolve, reject) => {
        const late = setTimeout(() => reject(new Error('media source never opened')), OPEN_TIMEOUT_MS)
        source.addEventListener('sourceopen', () => (clearTimeout(late), resolve()), { once: true })
        this.video.addEventListener('error', () => (clearTimeout(late), reject(new Error('media source refused'))), { once: true })
      })
    } finally {
      URL.revokeObjectURL(address)
    }
    this.buffer = source.addSourceBuffer(this.clip.mime)
    await this.append(this.clip.init)
    await this.feed()
    if (this.failed) throw new Error('the clip could not be appended')
    // The stream's time runs on past the clip's length; this is the length.
    this.video.dataset.clipPeriod = String(this.clip.period)
    this.resume()
  }

  /** Stops topping up the stream (the video is put away). */
  stop(): void {
    if (this.timer) clearInterval(this.timer)
    this.timer = null
  }

  resume(): void {
    if (this.timer || this.failed) return
    this.timer = setInterval(() => void this.feed(), FEED_MS)
  }

  /** Lets go of the stream for good; the caller takes the source off the video. */
  detach(): void {
    this.stop()
    this.failed = true
    delete this.video.dataset.clipPeriod
    this.buffer = null
    this.source = null
  }

  /** Where in the clip playback is. */
  clipTime(): number {
    return clipTimeOf(this.video.currentTime, this.clip.period)
  }

  /**
   * Goes to a point of the clip, in the pass nearest to playback. Seeks and
   * appends never overlap: the media player is left to finish one before it
   * is given the other.
   */
  seekClip(clipTime: number): void {
    if (this.feeding || this.buffer?.updating) {
      this.pendingSeek = clipTime
      return
    }
    this.video.currentTime = streamTimeFor(clipTime, this.video.currentTime, this.clip.period, this.span())
  }

  private span(): StreamSpan | null {
    const b = this.buffer?.buffered
    return b && b.length ? { start: b.start(0), end: b.end(b.length - 1) } : null
  }

  private append(data: ArrayBuffer): Promise<void> {
    const buffer = this.buffer
    if (!buffer) return Promise.reject(new Error('no stream'))
    return new Promise((resolve, reject) => {
      const done = () => {
        buffer.removeEventListener('updateend', done)
        buffer.removeEventListener('error', bad)
        resolve()
      }
      const bad = () => {
        buffer.removeEventListener('updateend', done)
        buffer.removeEventListener('error', bad)
        reject(new Error('append failed'))
      }
      buffer.addEventListener('updateend', done)
      buffer.addEventListener('error', bad)
      try {
        buffer.appendBuffer(data)
      } catch (e) {
        bad()
        reject(e)
      }
    })
  }

  private drop(end: number): Promise<void> {
    const buffer = this.buffer
    if (!buffer) return Promise.resolve()
    return new Promise((resolve) => {
      buffer.addEventListener('updateend', () => resolve(), { once: true })
      try {
        buffer.remove(0, end)
      } catch {
        resolve()
      }
    })
  }

  /** Tops the stream up: passes ahead of playback, played ones dropped. */
  private async feed(): Promise<void> {
    if (this.feeding || this.failed || !this.buffer || this.source?.readyState !== 'open' || this.buffer.updating) return
    if (this.video.seeking) return
    this.feeding = true
    try {
      for (let step = 0; step < 8; step++) {
        const action = planLoopFeed({ currentTime: this.video.currentTime, buffered: this.span(), period: this.clip.period, passes: this.passes })
        if (!action) break
        if (action.kind === 'drop') {
          await this.drop(action.end)
          continue
        }
        this.buffer.timestampOffset = action.offset
        for (const segment of this.clip.segments) await this.append(segment)
        this.passes++
      }
    } catch {
      // A stream that takes no more plays out what it has; the video then waits.
      this.failed = true
      this.stop()
    } finally {
      this.feeding = false
      const seek = this.pendingSeek
      this.pendingSeek = null
      if (seek !== null && !this.failed) this.seekClip(seek)
    }
  }
}
