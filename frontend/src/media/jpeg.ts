// JPEG encoding of canvases: the shared worker pool, and the page-thread
// encoder it falls back on. Both give up after 800 ms.
import { ENCODE_TIMEOUT_MS, createJpegEncoderPool, type EncoderWorker } from '../logic/encoderPool'

function workersSupported(): boolean {
  return (
    typeof Worker !== 'undefined' && typeof OffscreenCanvas !== 'undefined' && typeof createImageBitmap !== 'undefined'
  )
}

export const jpegEncoderPool = createJpegEncoderPool({
  supported: workersSupported,
  createWorker: () =>
    new Worker(new URL('../workers/tftMirrorEncode.worker.ts', import.meta.url), {
      type: 'module',
    }) as unknown as EncoderWorker,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
})

function withDeadline<T>(p: Promise<T>, ms: number): Promise<T | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms)
    p.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      () => {
        clearTimeout(timer)
        resolve(null)
      },
    )
  })
}

function dataUrlBytes(url: string): Uint8Array | null {
  const comma = url.indexOf(',')
  if (!url.startsWith('data:image/jpeg') || comma < 0) return null
  const bin = atob(url.slice(comma + 1))
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** At once, on the page's own thread: the data URL's bytes, or null. */
export function encodeCanvasJpegNow(canvas: HTMLCanvasElement, quality: number): Uint8Array | null {
  try {
    return dataUrlBytes(canvas.toDataURL('image/jpeg', quality))
  } catch {
    return null
  }
}

/**
 * On the page's own thread: a blob, else the data URL's bytes; null after the
 * deadline (800 ms unless given) or when both fail.
 */
export function encodeCanvasJpeg(
  canvas: HTMLCanvasElement,
  quality = 0.66,
  deadlineMs = ENCODE_TIMEOUT_MS,
): Promise<Uint8Array | null> {
  const attempt = new Promise<Uint8Array | null>((resolve) => {
    const fallback = () => resolve(encodeCanvasJpegNow(canvas, quality))
    try {
      canvas.toBlob(
        (blob) => {
          if (!blob) return fallback()
          blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), fallback)
        },
        'image/jpeg',
        quality,
      )
    } catch {
      fallback()
    }
  })
  return withDeadline(attempt, deadlineMs)
}

/** Through the pool when it can, else (or when it yields nothing) on the page's thread. */
export async function encodeCanvasAnywhere(canvas: HTMLCanvasElement, quality: number): Promise<Uint8Array | null> {
  if (jpegEncoderPool.usable) {
    try {
      const bitmap = await createImageBitmap(canvas)
      const bytes = await jpegEncoderPool.encode(bitmap, quality)
      if (bytes) return bytes
    } catch {
      // fall through to the page's own encoder
    }
  }
  return encodeCanvasJpeg(canvas, quality)
}
