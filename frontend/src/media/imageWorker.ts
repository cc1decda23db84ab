// The page's image workers: pictures decoded at the size they are drawn at,
// and thumbnails, made off the page's thread. Each answers null when the
// workers cannot do it; the caller then does it on the page's thread.
import { createImageJobPool, type ImageJobRequest, type ImageWorker } from '../logic/imageJobs'

// Two for the theme list's pictures, one for its clips.
export const IMAGE_WORKERS = 3
/** A 10000 x 7500 picture decodes in a few seconds on a busy machine. */
export const IMAGE_JOB_TIMEOUT_MS = 30_000

function supported(): boolean {
  return (
    typeof Worker !== 'undefined' && typeof OffscreenCanvas !== 'undefined' && typeof createImageBitmap !== 'undefined'
  )
}

const pool = createImageJobPool({
  supported,
  createWorker: () =>
    new Worker(new URL('../workers/themeImage.worker.ts', import.meta.url), { type: 'module' }) as unknown as ImageWorker,
  workers: IMAGE_WORKERS,
  timeoutMs: IMAGE_JOB_TIMEOUT_MS,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
})

function jpegDataUrl(jpeg: ArrayBuffer): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error ?? new Error('缩略图编码失败'))
    reader.readAsDataURL(new Blob([jpeg], { type: 'image/jpeg' }))
  })
}

async function jpegOf(request: ImageJobRequest): Promise<string | null> {
  try {
    const r = await pool.run(request, [request.bytes])
    return r.ok && 'jpeg' in r ? await jpegDataUrl(r.jpeg) : null
  } catch {
    return null
  }
}

/** The picture decoded within the limits (the bytes move to the worker), or null. */
export async function decodePictureOffThread(
  bytes: ArrayBuffer,
  type: string,
  limits: { short?: number; long?: number },
): Promise<ImageBitmap | null> {
  if (!pool.usable) return null
  try {
    const r = await pool.run({ kind: 'decode', bytes, type, limits }, [bytes])
    return r.ok && 'bitmap' in r ? (r.bitmap as ImageBitmap) : null
  } catch {
    return null
  }
}

/** A picture's or GIF's thumbnail as a JPEG data URL (the bytes move to the worker), or null. */
export function pictureThumbnailOffThread(bytes: ArrayBuffer, type: string, side: number, quality: number): Promise<string | null> {
  return pool.usable ? jpegOf({ kind: 'thumb', bytes, type, side, quality }) : Promise.resolve(null)
}

/** A clip's first frame as a JPEG data URL (the bytes move to the worker), or null. */
export function clipThumbnailOffThread(bytes: ArrayBuffer, side: number, quality: number): Promise<string | null> {
  return pool.usable ? jpegOf({ kind: 'clipThumb', bytes, side, quality }) : Promise.resolve(null)
}
