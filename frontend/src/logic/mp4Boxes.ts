// An MP4 file's top-level boxes, found from their headers alone: where its
// movie box (the tables of every sample) lies, so a clip's first frame can be
// read without reading the clip. A converted clip has its movie box at the
// start; a camera's or an editor's often has it at the very end, after
// hundreds of megabytes of media data.

export interface BoxHeader {
  type: string
  /** Offset of the box in the file. */
  start: number
  /** The whole box in bytes, its header included; Infinity for one that runs to the end of the file. */
  size: number
  headerSize: number
}

/** Reads `length` bytes of the file from `start`; fewer at its end, none past it. */
export type ReadRange = (start: number, length: number) => Promise<Uint8Array>

/** Read at once from the start: the whole movie box of most converted clips. */
export const MOVIE_HEAD_BYTES = 256 * 1024
/** A movie box beyond this is no clip the page plays. */
export const MOVIE_MAX_BYTES = 64 * 1024 * 1024
/** Top-level boxes looked at before giving up. */
export const TOP_LEVEL_BOXES_MAX = 256

/**
 * The box header at `at` of `bytes`, which hold the file from offset `base`
 * on; null when the header's bytes are not all there. Throws for a size no
 * box can have.
 */
export function boxHeaderAt(bytes: Uint8Array, at: number, base = 0): BoxHeader | null {
  if (at < 0 || at + 8 > bytes.length) return null
  const view = new DataView(bytes.buffer, bytes.byteOffset + at, bytes.length - at)
  const short = view.getUint32(0)
  const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7])
  let size = short
  let headerSize = 8
  if (short === 1) {
    if (at + 16 > bytes.length) return null
    size = view.getUint32(8) * 2 ** 32 + view.getUint32(12)
    headerSize = 16
  } else if (short === 0) {
    size = Infinity
  }
  if (size < headerSize || (Number.isFinite(size) && size > Number.MAX_SAFE_INTEGER)) throw new Error(`bad ${JSON.stringify(type)} box at ${base + at}`)
  return { type, start: base + at, size, headerSize }
}

export interface MovieBoxes {
  /** The file type box, when the file starts with one. */
  ftyp: Uint8Array | null
  moov: Uint8Array
}

/** The file's 'ftyp' and 'moov' boxes, whole, read with as few and small reads as their places allow. */
export async function readMovieBoxes(read: ReadRange): Promise<MovieBoxes> {
  const head = await read(0, MOVIE_HEAD_BYTES)
  // A short first read is the whole file.
  const end = head.length < MOVIE_HEAD_BYTES ? head.length : Infinity
  let ftyp: Uint8Array | null = null
  let at = 0
  for (let n = 0; n < TOP_LEVEL_BOXES_MAX && at < end; n++) {
    let header = boxHeaderAt(head, at)
    if (!header) {
      if (end !== Infinity) break
      header = boxHeaderAt(await read(at, 16), 0, at)
      if (!header) break
    }
    if (header.type === 'moov' || header.type === 'ftyp') {
      const size = Number.isFinite(header.size) ? header.size : MOVIE_MAX_BYTES
      if (size > MOVIE_MAX_BYTES) throw new Error(`movie box too large: ${size} bytes`)
      const whole = at + size <= head.length ? head.subarray(at, at + size) : await read(at, size)
      if (whole.length < size && Number.isFinite(header.size)) throw new Error('clip truncated')
      if (header.type === 'moov') return { ftyp, moov: whole }
      ftyp = whole
    }
    if (!Number.isFinite(header.size)) break
    at += header.size
  }
  throw new Error('no movie box')
}

/** The movie's boxes as one small file of their own: what a demuxer reads for the sample tables. */
export function movieFile({ ftyp, moov }: MovieBoxes): ArrayBuffer {
  const out = new Uint8Array((ftyp?.length ?? 0) + moov.length)
  if (ftyp) out.set(ftyp, 0)
  out.set(moov, ftyp?.length ?? 0)
  return out.buffer
}
