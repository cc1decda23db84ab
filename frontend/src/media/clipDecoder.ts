// The page's one clip decoder: the clip's video track read from the file
// (mp4box) and decoded by the web view's video decoder, frame by frame, on
// the clip's own timing. The web view's media player is never used for a
// clip: it hangs its process on seeks and on state changes it starts itself,
// and keeps memory for every element that ever played.
//
// Used on the page (the preview, the editor, the pack preview) and in the
// image worker (thumbnails): nothing here touches the document.
import { createFile, DataStream, Endianness, Log, MP4BoxBuffer, type Track } from 'mp4box'
import {
  clipTimeOf,
  clockAt,
  dueFrame,
  firstFrameSamples,
  keyFrameFor,
  msUntil,
  rebaseClock,
  stoppedClock,
  type ClipClock,
} from '../logic/clipTiming'
import { movieFile, readMovieBoxes, type ReadRange } from '../logic/mp4Boxes'

Log.setLogLevel(Log.error)

/** A clip's video track: its decoder settings and its samples (decode order) within the file's bytes. */
export interface ClipTrack {
  codec: string
  width: number
  height: number
  description?: Uint8Array
  bytes: ArrayBuffer
  offset: Float64Array
  size: Uint32Array
  /** Presentation time in seconds, the first frame shown at 0. */
  cts: Float64Array
  sync: Uint8Array
  /** Length of one pass, in seconds. */
  duration: number
}

type CodecBoxes = Partial<Record<'avcC' | 'hvcC' | 'vpcC' | 'av1C', { write(s: DataStream): void }>>

/** The codec's set-up box, without its own header, as the decoder takes it. */
function codecDescription(entry: CodecBoxes): Uint8Array | undefined {
  const box = entry.avcC ?? entry.hvcC ?? entry.vpcC ?? entry.av1C
  if (!box) return undefined
  const stream = new DataStream(undefined, 0, Endianness.BIG_ENDIAN)
  box.write(stream)
  return new Uint8Array(stream.buffer, 8)
}

/** A clip's video track without its media data: decoder settings and sample tables. */
export type ClipMovie = Omit<ClipTrack, 'bytes'>

/** The first video track's tables, from a file or from its movie box alone; fails with "no video track" without one. */
function readMovie(bytes: ArrayBuffer): ClipMovie {
  const file = createFile()
  let track: Track | null = null
  let failed = ''
  file.onError = (_module: string, message: string) => {
    failed = message
  }
  file.onReady = (info) => {
    track = info.videoTracks[0] ?? null
  }
  try {
    file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes, 0))
    file.flush()
  } catch (e) {
    failed = e instanceof Error ? e.message : String(e)
  }
  const t = track as Track | null
  if (!t) throw new Error(failed ? `no video track: ${failed}` : 'no video track')
  const samples = file.getTrackSamplesInfo(t.id)
  const n = samples.length
  if (n === 0) throw new Error('no video samples')
  const offset = new Float64Array(n)
  const size = new Uint32Array(n)
  const cts = new Float64Array(n)
  const sync = new Uint8Array(n)
  let first = Infinity
  let end = -Infinity
  for (let i = 0; i < n; i++) {
    const s = samples[i]
    offset[i] = s.offset
    size[i] = s.size
    cts[i] = s.cts / s.timescale
    sync[i] = s.is_sync ? 1 : 0
    first = Math.min(first, cts[i])
    end = Math.max(end, (s.cts + s.duration) / s.timescale)
  }
  for (let i = 0; i < n; i++) cts[i] -= first
  const entry = file.getTrackById(t.id).mdia.minf.stbl.stsd.entries[0] as CodecBoxes
  return {
    codec: t.codec,
    width: t.video?.width ?? t.track_width,
    height: t.video?.height ?? t.track_height,
    description: codecDescription(entry),
    offset,
    size,
    cts,
    sync,
    duration: Math.max(end - first, 1e-3),
  }
}

/** The clip's first video track; fails with "no video track" for bytes without one. */
export function demuxClip(bytes: ArrayBuffer): ClipTrack {
  const movie = readMovie(bytes)
  for (let i = 0; i < movie.size.length; i++) {
    if (movie.offset[i] + movie.size[i] > bytes.byteLength) throw new Error('clip truncated')
  }
  return { ...movie, bytes }
}

/** A clip's tables, read from its movie box only: a few reads, never its media data. */
export async function readClipMovie(read: ReadRange): Promise<ClipMovie> {
  return readMovie(movieFile(await readMovieBoxes(read)))
}

/**
 * The part of a clip that shows its first frame: its tables, and the bytes of
 * the samples from the key frame it needs to the frame itself, read in one
 * piece. Enough for `decodeFirstFrame`, not for playing.
 */
export async function readClipStart(read: ReadRange, movie?: ClipMovie): Promise<ClipTrack> {
  const m = movie ?? (await readClipMovie(read))
  const { first, last } = firstFrameSamples(m)
  let from = Infinity
  let to = 0
  for (let i = first; i <= last; i++) {
    from = Math.min(from, m.offset[i])
    to = Math.max(to, m.offset[i] + m.size[i])
  }
  const piece = await read(from, to - from)
  if (piece.length < to - from) throw new Error('clip truncated')
  const bytes = piece.byteOffset === 0 && piece.byteLength === piece.buffer.byteLength ? (piece.buffer as ArrayBuffer) : piece.slice().buffer
  return {
    ...m,
    bytes,
    offset: m.offset.slice(first, last + 1).map((o) => o - from),
    size: m.size.slice(first, last + 1),
    cts: m.cts.slice(first, last + 1),
    sync: m.sync.slice(first, last + 1),
  }
}

/** Reads a clip's bytes by ranges; a server that ignores them answers the whole file, which is cut here. */
export function rangeReader(url: string): ReadRange {
  return async (start, length) => {
    if (length <= 0) return new Uint8Array(0)
    const res = await fetch(url, { headers: { Range: `bytes=${start}-${start + length - 1}` } })
    if (res.status === 416) return new Uint8Array(0)
    if (!res.ok) throw new Error(`视频加载失败: ${res.status}`)
    const bytes = new Uint8Array(await res.arrayBuffer())
    return res.status === 206 ? bytes : bytes.subarray(start, start + length)
  }
}

/** The clip's first frame, reading only what shows it; fails at once for a codec the decoder lacks. */
export async function decodeClipStart(read: ReadRange, ms: number): Promise<VideoFrame> {
  const movie = await readClipMovie(read)
  if (!(await canDecode(movie))) throw new Error(`codec ${movie.codec} not decodable here`)
  return decodeFirstFrame(await readClipStart(read, movie), ms)
}

export function decoderConfig(track: ClipMovie): VideoDecoderConfig {
  return { codec: track.codec, codedWidth: track.width, codedHeight: track.height, description: track.description }
}

/**
 * Sets the web view's video decoding up (the first question put to it loads
 * its media framework: half a second on whichever thread asks). Answers
 * whether it decodes the clips the page plays.
 */
export function warmVideoDecoding(): Promise<boolean> {
  if (typeof VideoDecoder === 'undefined') return Promise.resolve(false)
  return VideoDecoder.isConfigSupported({ codec: 'avc1.64001f', codedWidth: 640, codedHeight: 480 }).then(
    (r) => r.supported === true,
    () => false,
  )
}

/** Whether this web view can decode the clip at all. */
export async function canDecode(track: ClipMovie): Promise<boolean> {
  if (typeof VideoDecoder === 'undefined') return false
  try {
    return (await VideoDecoder.isConfigSupported(decoderConfig(track))).supported === true
  } catch {
    return false
  }
}

function chunkOf(track: ClipTrack, i: number, stamp: number): EncodedVideoChunk {
  return new EncodedVideoChunk({
    type: track.sync[i] ? 'key' : 'delta',
    timestamp: Math.round(stamp * 1e6),
    data: new Uint8Array(track.bytes, track.offset[i], track.size[i]),
  })
}

function withLimit<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what)), ms)
    work.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e)),
    )
  })
}

/** The clip's first shown frame; the caller closes it. Fails with "video not ready" past `ms`. */
export async function decodeFirstFrame(track: ClipTrack, ms: number): Promise<VideoFrame> {
  if (!(await canDecode(track))) throw new Error(`codec ${track.codec} not decodable here`)
  let got: VideoFrame | null = null
  let failure: unknown = null
  const decoder = new VideoDecoder({
    output: (frame) => {
      // Frames come in presentation order: the first is the one shown first.
      if (got) frame.close()
      else got = frame
    },
    error: (e) => (failure = e),
  })
  try {
    decoder.configure(decoderConfig(track))
    // Up to the next key frame: enough for any frame order within the first group.
    const start = keyFrameFor(track, 0)
    for (let i = start; i < track.cts.length && (i === start || !track.sync[i]); i++) {
      decoder.decode(chunkOf(track, i, track.cts[i]))
      if (i - start > 300) break
    }
    await withLimit(decoder.flush(), ms, 'video not ready')
  } catch (e) {
    ;(got as VideoFrame | null)?.close()
    throw failure ?? e
  } finally {
    if (decoder.state !== 'closed') decoder.close()
  }
  const frame = got as VideoFrame | null
  if (!frame) throw new Error('video not ready')
  return frame
}

/** Decoded frames waiting to be shown: few, as each holds a whole picture. */
const FRAMES_AHEAD = 4
/** Chunks handed to the decoder and not yet taken in. */
const QUEUE_AHEAD = 6
/** Nothing is decoded further than this ahead of the clock. */
const DECODE_LEAD_S = 1.5
/** Decoded frames this far behind the clock are not caught up with one by one. */
const CATCH_UP_LIMIT_S = 1
/** Errors in a row (no frame between them) after which the clip is given up. */
const ERRORS_BEFORE_GIVING_UP = 3

/**
 * A clip played by decoding: the clock says which frame is due, the decoder
 * is kept a few frames ahead of it, and the loop decodes the clip again from
 * its first sample, pass after pass. Going to another point of the clip
 * decodes from the key frame before it and drops the frames up to it.
 */
export class ClipDecoder {
  private decoder: VideoDecoder | null = null
  private waiting: VideoFrame[] = []
  private shown: VideoFrame | null = null
  private next = 0
  private pass = 0
  /** Frames stamped up to this are decoded only to reach it. */
  private dropBefore = -Infinity
  private clock: ClipClock
  private errors = 0
  private closed = false
  /** The clip could not be decoded; nothing more is shown. */
  failure: string | null = null

  constructor(
    readonly track: ClipTrack,
    /** A frame came in, or the clip was given up; the owner may want to look. */
    private readonly onFrame: () => void = () => {},
    private readonly now: () => number = () => performance.now(),
  ) {
    this.clock = stoppedClock(0, this.now())
    this.restart(0)
  }

  get duration(): number {
    return this.track.duration
  }

  get running(): boolean {
    return this.clock.running
  }

  /** Whether a frame can be drawn. */
  get hasFrame(): boolean {
    return this.shown !== null || this.waiting.length > 0
  }

  /** Until a frame at or past the point last gone to has come. */
  get seeking(): boolean {
    return this.dropBefore > -Infinity
  }

  /** Where playback is within the clip. */
  clipTime(): number {
    return clipTimeOf(clockAt(this.clock, this.now()), this.duration)
  }

  play(): void {
    if (!this.clock.running) this.clock = rebaseClock(this.clock, this.now(), { running: true })
  }

  pause(): void {
    if (this.clock.running) this.clock = rebaseClock(this.clock, this.now(), { running: false })
  }

  setRate(rate: number): void {
    if (rate > 0 && rate !== this.clock.rate) this.clock = rebaseClock(this.clock, this.now(), { rate })
  }

  get rate(): number {
    return this.clock.rate
  }

  /** Goes to `time` of the clip: decoding starts again from the key frame before it. */
  seek(time: number): void {
    const d = this.duration
    const t = clipTimeOf(time, d)
    const pass = Math.floor(clockAt(this.clock, this.now()) / d)
    this.clock = rebaseClock(this.clock, this.now(), { base: pass * d + t })
    this.restart(pass * d + t)
  }

  /**
   * The frame due now (drawn by the caller, not to be kept), and whether it
   * differs from the one given last time; frames it passed are let go of.
   */
  frame(): { frame: VideoFrame | null; changed: boolean } {
    const position = clockAt(this.clock, this.now())
    const newest = this.waiting.at(-1)
    // Left undrawn for a while (a hidden page): start again where the clock
    // is rather than decode every frame in between.
    if (!this.seeking && newest && newest.timestamp / 1e6 < position - CATCH_UP_LIMIT_S) this.restart(position)
    const due = dueFrame(
      this.waiting.map((f) => f.timestamp / 1e6),
      position,
    )
    let changed = false
    if (due >= 0) {
      this.shown?.close()
      for (let i = 0; i < due; i++) this.waiting[i].close()
      this.shown = this.waiting[due]
      this.waiting = this.waiting.slice(due + 1)
      changed = true
    } else if (!this.shown && this.waiting.length > 0 && !this.clock.running) {
      // Standing still before the first frame: show it.
      this.shown = this.waiting.shift() ?? null
      changed = true
    }
    this.pump()
    return { frame: this.shown, changed }
  }

  /** Wall milliseconds until the next waiting frame is due; Infinity when none waits or the clock stands. */
  msUntilNextFrame(): number {
    const next = this.waiting[0]
    return next ? msUntil(this.clock, next.timestamp / 1e6, this.now()) : Infinity
  }

  /** Lets go of the decoder and every frame. */
  close(): void {
    if (this.closed) return
    this.closed = true
    this.dropDecoder()
    this.shown?.close()
    this.shown = null
  }

  private dropDecoder(): void {
    const d = this.decoder
    this.decoder = null
    if (d && d.state !== 'closed') d.close()
    for (const f of this.waiting) f.close()
    this.waiting = []
  }

  /** A new decoder from the key frame before `position` (on the unwrapped clock). */
  private restart(position: number): void {
    if (this.closed) return
    this.dropDecoder()
    if (typeof VideoDecoder === 'undefined') {
      this.failure = 'no video decoder'
      return
    }
    const d = this.duration
    this.pass = Math.floor(position / d)
    this.next = keyFrameFor(this.track, clipTimeOf(position, d))
    // The frames up to the point are decoded only to reach it: the last of
    // them is the one that covers it.
    const at = clipTimeOf(position, d)
    this.dropBefore = at > 1e-3 ? position : -Infinity
    const decoder: VideoDecoder = new VideoDecoder({
      output: (frame) => this.take(decoder, frame),
      error: (e) => this.failed(decoder, e),
    })
    this.decoder = decoder
    try {
      decoder.configure(decoderConfig(this.track))
    } catch (e) {
      this.failed(decoder, e)
      return
    }
    decoder.addEventListener('dequeue', () => this.pump())
    this.pump()
  }

  private take(from: VideoDecoder, frame: VideoFrame): void {
    if (from !== this.decoder || this.closed) {
      frame.close()
      return
    }
    this.errors = 0
    const stamp = frame.timestamp / 1e6
    if (stamp <= this.dropBefore) {
      // On the way to the point: only the latest frame so far is kept.
      for (const f of this.waiting) f.close()
      this.waiting = [frame]
      this.pump()
      return
    }
    this.dropBefore = -Infinity
    // Presentation order within one pass, and passes follow one another.
    this.waiting.push(frame)
    this.onFrame()
  }

  private failed(from: VideoDecoder, e: unknown): void {
    if (from !== this.decoder || this.closed) return
    const message = e instanceof Error ? e.message : String(e)
    console.warn('视频解码出错', message)
    this.errors++
    if (this.errors >= ERRORS_BEFORE_GIVING_UP) {
      this.failure = message
      this.dropDecoder()
      this.onFrame()
      return
    }
    // Try again from the key frame before where the clock is.
    queueMicrotask(() => this.restart(clockAt(this.clock, this.now())))
  }

  /** Keeps the decoder fed: a few frames ahead of the clock, everything up to a point gone to. */
  private pump(): void {
    const d = this.decoder
    if (!d || d.state !== 'configured' || this.closed) return
    const track = this.track
    const n = track.cts.length
    const horizon = clockAt(this.clock, this.now()) + DECODE_LEAD_S
    while (d.decodeQueueSize < QUEUE_AHEAD) {
      const stamp = this.pass * this.duration + track.cts[this.next]
      // On the way to a point gone to, everything up to it goes in at once.
      const reaching = stamp <= this.dropBefore
      if (!reaching && (this.waiting.length + d.decodeQueueSize >= FRAMES_AHEAD || stamp > horizon)) return
      d.decode(chunkOf(track, this.next, stamp))
      this.next++
      if (this.next >= n) {
        // The pass is all handed in: its last frames come out, and the next
        // pass starts at the first sample, a key frame.
        this.next = 0
        this.pass++
        d.flush().catch(() => {})
      }
    }
  }
}
