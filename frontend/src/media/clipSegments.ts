// Cuts a clip's video track into the pieces a media source takes: one
// initialisation segment and the clip's movie fragments, so that the clip can
// be appended again and again and play as one endless stream.
import { createFile, Log, MP4BoxBuffer, type Movie } from 'mp4box'

export interface ClipSegments {
  /** The type a media source is asked for, codec included. */
  mime: string
  init: ArrayBuffer
  segments: ArrayBuffer[]
  /** Length of one pass through the clip, in seconds. */
  period: number
}

/** Frames per fragment: appended and removed in pieces of about this many. */
const SAMPLES_PER_SEGMENT = 60

Log.setLogLevel(Log.error)

/** The clip's video track in pieces; null for bytes that are no MP4, or a clip without video. */
export function segmentClip(bytes: ArrayBuffer): ClipSegments | null {
  const file = createFile()
  let movie: Movie | null = null
  let init: ArrayBuffer | null = null
  let failed = false
  const segments: ArrayBuffer[] = []
  file.onError = () => {
    failed = true
  }
  file.onReady = (info) => {
    const track = info.videoTracks[0]
    if (!track) return
    movie = info
    file.onSegment = (_id, _user, buffer) => void segments.push(buffer)
    file.setSegmentOptions(track.id, null, { nbSamples: SAMPLES_PER_SEGMENT })
    init = file.initializeSegmentation().buffer
    file.start()
  }
  try {
    file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes.slice(0), 0))
    file.flush()
  } catch {
    return null
  }
  const track = (movie as Movie | null)?.videoTracks[0]
  if (failed || !track || !init || segments.length === 0 || !(track.timescale > 0)) return null
  const period = track.samples_duration / track.timescale || track.duration / track.timescale
  if (!(period > 0)) return null
  return { mime: `video/mp4; codecs="${track.codec}"`, init, segments, period }
}
