// The page's image workers: pictures decoded at the size they are drawn at,
// and thumbnails, made off the page's thread; the workers read the files
// themselves. Each answers null when the workers cannot do it; the caller
// then does it on the page's thread.
import { commandUrl } from '../bridge/ipc'
import { createImageJobPool, type ImageJobRequest, type ImageSource, type ImageWorker } from '../logic/imageJobs'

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
    const r = await pool.run(request)
    return r.ok && 'jpeg' in r ? await jpegDataUrl(r.jpeg) : null
  } catch {
    return null
  }
}

/** A theme file's bytes as the worker reads them: the command the page would call. */
const themeFileSource = (fileName: string): ImageSource => ({
  url: commandUrl('tft_read_theme_asset_bytes'),
  body: JSON.stringify({ fileName }),
})

/** A theme picture decoded within the limits, or null. */
export async function decodePictureOffThread(
  fileName: string,
  type: string,
  limits: { short?: number; long?: number },
): Promise<ImageBitmap | null> {
  if (!pool.usable) return null
  try {
    const r = await pool.run({ kind: 'decode', source: themeFileSource(fileName), type, limits })
    return r.ok && 'bitmap' in r ? (r.bitmap as ImageBitmap) : null
  } catch {
    return null
  }
}

/** A theme picture's or GIF's thumbnail as a JPEG data URL, or null. */
export function pictureThumbnailOffThread(fileName: string, type: string, side: number, quality: number): Promise<string | null> {
  if (!pool.usable) return Promise.resolve(null)
  return jpegOf({ kind: 'thumb', source: themeFileSource(fileName), type, side, quality })
}

/** The first frame of the clip at that address as a JPEG data URL, or null. */
export function clipThumbnailOffThread(url: string, side: number, quality: number): Promise<string | null> {
  return pool.usable ? jpegOf({ kind: 'clipThumb', source: { url }, side, quality }) : Promise.resolve(null)
}

let warmed: Promise<void> | null = null

/**
 * Video decoding set up in a worker, once per page: its first use loads the
 * web view's media framework, which held the page's thread for half a
 * second when a clip's first frame was decoded there. Resolves when it is
 * done (or cannot be done off the page), never rejects.
 */
export function videoDecodingReady(): Promise<void> {
  warmed ??= pool.usable ? pool.run({ kind: 'warmVideo' }).then(() => undefined, () => undefined) : Promise.resolve()
  return warmed
}
