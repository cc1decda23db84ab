// Theme pictures made off the page's thread: a picture decoded straight to
// the size the page draws it at, and the theme list's thumbnails of pictures,
// GIFs (their first frame) and clips (their first frame, decoded from the
// start of the file without a media element). One request at a time, in
// arrival order.
import { frameToRgba, isConvertibleFormat } from '../logic/framePixels'
import { pictureSize, shrinkFactor, shrunk, type PictureSize } from '../logic/pictureSize'
import type { ImageJob, ImageReply, ImageSource } from '../logic/imageJobs'
import { decodeClipStart, rangeReader, warmVideoDecoding } from '../media/clipDecoder'

/** A clip's first frame must come within this. */
const CLIP_FRAME_MS = 20_000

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

/** A clip's first frame as a thumbnail: its tables and first samples only, read by ranges (an imported clip may be hundreds of megabytes, and of a codec the decoder lacks). */
async function clipThumb(job: Extract<ImageJob, { kind: 'clipThumb' }>): Promise<void> {
  const frame = await decodeClipStart(rangeReader(job.source.url), CLIP_FRAME_MS)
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

async function run(job: ImageJob): Promise<void> {
  if (job.kind === 'warmVideo') return reply({ id: job.id, ok: true, warmed: await warmVideoDecoding() })
  if (job.kind === 'clipThumb') return clipThumb(job)
  const bytes = await fetchSource(job.source)
  if (job.kind === 'decode') {
    const bitmap = await decodeWithin(bytes, job.type, job.limits)
    reply({ id: job.id, ok: true, bitmap }, [bitmap])
    return
  }
  const bitmap = await decodeWithin(bytes, job.type, { long: job.side })
  try {
    const jpeg = await thumbnailJpeg(bitmap, bitmap, job.side, job.quality)
    reply({ id: job.id, ok: true, jpeg }, [jpeg])
  } finally {
    bitmap.close()
  }
}

let queue: Promise<void> = Promise.resolve()
self.onmessage = (ev: MessageEvent<ImageJob>) => {
  const job = ev.data
  queue = queue.then(() =>
    run(job).catch((e) => reply({ id: job.id, ok: false, error: e instanceof Error ? e.message : String(e) })),
  )
}
