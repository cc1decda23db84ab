// Theme pictures made off the page's thread: a picture decoded straight to
// the size the page draws it at, and the theme list's thumbnails of pictures,
// GIFs (their first frame) and clips (their first frame, decoded from the
// file without a media element). One request at a time, in arrival order.
import { createFile, DataStream, Endianness, Log, MP4BoxBuffer, type Sample, type Track } from 'mp4box'
import { frameToRgba, isConvertibleFormat } from '../logic/framePixels'
import { pictureSize, shrinkFactor, shrunk, type PictureSize } from '../logic/pictureSize'
import type { ImageJob, ImageReply, ImageSource } from '../logic/imageJobs'

Log.setLogLevel(Log.error)

function reply(message: ImageReply, transfer: Transferable[] = []): void {
  ;(self as unknown as Worker).postMessage(message, transfer)
}

/** The file's bytes, fetched here: a large file never passes through the page's thread. */
async function fetchSource(source: ImageSource): Promise<ArrayBuffer> {
  const init: RequestInit = source.body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: source.body }
  const res = await fetch(source.url, init)
  if (!res.ok) throw new Error(await res.text())
  return res.arrayBuffer()
}

/**
 * The picture decoded at most as large as the limits allow; the size is read
 * from the header first, so a huge picture is never held whole. Only the
 * width is given: a picture its metadata turns keeps its shape either way.
 */
async function decodeWithin(bytes: ArrayBuffer, type: string, limits: { short?: number; long?: number }): Promise<ImageBitmap> {
  const blob = new Blob([bytes], { type })
  const size = pictureSize(new Uint8Array(bytes))
  if (size) {
    const k = shrinkFactor(size, limits)
    if (k >= 1) return createImageBitmap(blob)
    return createImageBitmap(blob, { resizeWidth: shrunk(size, k).width, resizeQuality: 'high' })
  }
  const whole = await createImageBitmap(blob)
  const k = shrinkFactor(whole, limits)
  if (k >= 1) return whole
  try {
    return await createImageBitmap(whole, { resizeWidth: shrunk(whole, k).width, resizeQuality: 'high' })
  } finally {
    whole.close()
  }
}

/** A picture (or video frame) of `size` scaled into a JPEG whose longer side is at most `side`. */
async function thumbnailJpeg(source: CanvasImageSource, size: PictureSize, side: number, quality: number): Promise<ArrayBuffer> {
  const out = shrunk(size, shrinkFactor(size, { long: side }))
  const canvas = new OffscreenCanvas(out.width, out.height)
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('缩略图绘制失败')
  ctx.imageSmoothingQuality = 'high'
  ctx.drawImage(source, 0, 0, out.width, out.height)
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality })
  return blob.arrayBuffer()
}

/** The clip's first video frame, decoded by the web view's own video decoder. */
async function firstClipFrame(bytes: ArrayBuffer): Promise<VideoFrame> {
  if (typeof VideoDecoder === 'undefined') throw new Error('no video decoder')
  const file = createFile()
  let track: Track | null = null
  let sample: Sample | null = null
  file.onReady = (info) => {
    track = info.videoTracks[0] ?? null
    if (!track) return
    file.onSamples = (_id, _user, samples) => {
      sample ??= samples.find((s) => s.is_sync) ?? null
    }
    file.setExtractionOptions(track.id, null, { nbSamples: 1 })
    file.start()
  }
  file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes, 0))
  file.flush()
  const t = track as Track | null
  const first = sample as Sample | null
  if (!t || !first?.data) throw new Error('no video track')
  const entry = file.getTrackById(t.id).mdia.minf.stbl.stsd.entries[0] as {
    avcC?: { write(s: DataStream): void }
    hvcC?: { write(s: DataStream): void }
    vpcC?: { write(s: DataStream): void }
    av1C?: { write(s: DataStream): void }
  }
  const box = entry.avcC ?? entry.hvcC ?? entry.vpcC ?? entry.av1C
  let description: Uint8Array | undefined
  if (box) {
    const stream = new DataStream(undefined, 0, Endianness.BIG_ENDIAN)
    box.write(stream)
    // Without the box's own header.
    description = new Uint8Array(stream.buffer, 8)
  }
  const config: VideoDecoderConfig = { codec: t.codec, codedWidth: t.video?.width, codedHeight: t.video?.height, description }
  if (!(await VideoDecoder.isConfigSupported(config)).supported) throw new Error(`codec ${t.codec} not decodable here`)
  return new Promise<VideoFrame>((resolve, reject) => {
    let got: VideoFrame | null = null
    const decoder = new VideoDecoder({
      output: (frame) => {
        if (got) frame.close()
        else got = frame
      },
      error: (e) => reject(e),
    })
    decoder.configure(config)
    decoder.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data: first.data! }))
    decoder.flush().then(
      () => {
        decoder.close()
        if (got) resolve(got)
        else reject(new Error('no frame'))
      },
      (e) => {
        got?.close()
        reject(e)
      },
    )
  })
}

/**
 * The frame's picture, from its own planes (thinned to about twice the
 * thumbnail's size): the web view's painting of a decoded frame in a worker
 * races the page's painting of a playing clip and may come out as that
 * clip's picture. A frame whose planes cannot be read fails the job; the page
 * then takes the first frame on its own thread.
 */
async function framePicture(frame: VideoFrame, side: number): Promise<ImageBitmap> {
  const rect = frame.visibleRect
  if (!rect || !isConvertibleFormat(frame.format)) throw new Error(`frame format ${frame.format} not readable here`)
  const data = new Uint8Array(frame.allocationSize())
  const layout = await frame.copyTo(data)
  const step = Math.max(1, Math.floor(Math.max(rect.width, rect.height) / (2 * side)))
  const rgba = frameToRgba(
    {
      format: frame.format,
      width: rect.width,
      height: rect.height,
      data,
      layout,
      matrix: frame.colorSpace?.matrix,
      fullRange: frame.colorSpace?.fullRange,
    },
    step,
  )
  if (!rgba) throw new Error('frame planes not readable')
  return createImageBitmap(new ImageData(rgba.data, rgba.width, rgba.height))
}

async function run(job: ImageJob): Promise<void> {
  const bytes = await fetchSource(job.source)
  if (job.kind === 'decode') {
    const bitmap = await decodeWithin(bytes, job.type, job.limits)
    reply({ id: job.id, ok: true, bitmap }, [bitmap])
    return
  }
  if (job.kind === 'thumb') {
    const bitmap = await decodeWithin(bytes, job.type, { long: job.side })
    try {
      const jpeg = await thumbnailJpeg(bitmap, bitmap, job.side, job.quality)
      reply({ id: job.id, ok: true, jpeg }, [jpeg])
    } finally {
      bitmap.close()
    }
    return
  }
  const frame = await firstClipFrame(bytes)
  const shown = { width: frame.displayWidth, height: frame.displayHeight }
  let picture: ImageBitmap
  try {
    picture = await framePicture(frame, job.side)
  } finally {
    frame.close()
  }
  try {
    const jpeg = await thumbnailJpeg(picture, shown, job.side, job.quality)
    reply({ id: job.id, ok: true, jpeg }, [jpeg])
  } finally {
    picture.close()
  }
}

let queue: Promise<void> = Promise.resolve()
self.onmessage = (ev: MessageEvent<ImageJob>) => {
  const job = ev.data
  queue = queue.then(() =>
    run(job).catch((e) => reply({ id: job.id, ok: false, error: e instanceof Error ? e.message : String(e) })),
  )
}
