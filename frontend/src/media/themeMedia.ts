// Theme media as the page gets them: from the back end (paths, bytes, the
// playable clip), decoded once and shared through caches that forget a
// failure so the next request tries again.
import * as themesApi from '../api/themes'
import { assetUrl, insideFramework } from '../bridge/framework'
import { fitGifDelays } from '../logic/gifTiming'
import { tftScreenSize } from '../logic/productCatalogue'
import { effectiveThemeFileName, isBuiltinThemeFile, isScrambledUserPackFile, themeMediaKind } from '../logic/themeFiles'
import { shrinkFactor, shrunk } from '../logic/pictureSize'
import { GifFrameDecoder, gifPlanOf } from './gifDecoder'
import { clipThumbnailOffThread, decodePictureOffThread, pictureThumbnailOffThread } from './imageWorker'
import { clipBlobUrl } from './loopingSource'
import { unloadVideo } from './players'

export const THUMB_SIDE = 200
export const THUMB_QUALITY = 0.82
export const VIDEO_THUMB_TIMEOUT_MS = 20_000
export const FRAME_GRAB_SEEK_MS = 1200
export const THUMB_STORAGE_PREFIX = 'hmi-tft-thumb:'
/**
 * A still picture is kept no larger than this: twice the longest screen
 * side on its shorter side, which a zoomed crop still shows sharp. A camera
 * picture decoded whole would hold hundreds of megabytes and stall the page.
 */
export const STILL_MAX_SHORT_SIDE = 1600
export const STILL_MAX_LONG_SIDE = 4096

/** A promise shared by concurrent callers, kept on success, forgotten on failure. */
class PromiseCache<T> {
  private readonly pending = new Map<string, Promise<T>>()
  readonly done = new Map<string, T>()
  get(key: string, make: () => Promise<T>): Promise<T> {
    const hit = this.pending.get(key)
    if (hit) return hit
    const p = make().then(
      (v) => {
        this.done.set(key, v)
        return v
      },
      (e) => {
        this.pending.delete(key)
        throw e
      },
    )
    this.pending.set(key, p)
    return p
  }
  has(key: string): boolean {
    return this.pending.has(key)
  }
  delete(key: string): void {
    this.pending.delete(key)
    this.done.delete(key)
  }
}

// ---- URLs and bytes ----

const assetUrls = new PromiseCache<string>()

export function resolveThemeAssetUrl(fileName: string): Promise<string> {
  return assetUrls.get(fileName, async () => assetUrl(await themesApi.resolveThemeAssetPath(fileName)))
}

export const readThemeAssetBytes = (fileName: string) => themesApi.readThemeAssetBytes(fileName)

function pictureType(fileName: string): string {
  const eff = effectiveThemeFileName(fileName).toLowerCase()
  if (/\.jpe?g(?:[?#].*)?$/.test(eff)) return 'image/jpeg'
  if (/\.gif(?:[?#].*)?$/.test(eff)) return 'image/gif'
  return 'image/png'
}

async function decodeImage(url: string): Promise<HTMLImageElement> {
  const img = new Image()
  img.decoding = 'async'
  img.src = url
  try {
    await img.decode()
  } catch {
    throw new Error(`主题图片加载失败: ${url}`)
  }
  return img
}

function canvasOf(width: number, height: number): HTMLCanvasElement {
  const c = document.createElement('canvas')
  c.width = width
  c.height = height
  return c
}

// ---- still pictures ----

/** A decoded still picture: drawn as it is, with its own width and height. */
export type StillPicture = ImageBitmap | HTMLCanvasElement

const stills = new PromiseCache<StillPicture>()

export function isStillPrepared(fileName: string): boolean {
  return stills.done.has(fileName)
}

export function preparedStill(fileName: string): StillPicture | undefined {
  return stills.done.get(fileName)
}

/** The bytes as a buffer of their own, which can move to a worker. */
function ownBuffer(bytes: Uint8Array): ArrayBuffer {
  const b = bytes.buffer as ArrayBuffer
  return bytes.byteOffset === 0 && bytes.byteLength === b.byteLength ? b : b.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
}

/** On the page's thread, when no worker can: the picture decoded, then drawn at most as large as the limits. */
async function decodeStillOnPage(bytes: ArrayBuffer, type: string): Promise<HTMLCanvasElement> {
  const url = URL.createObjectURL(new Blob([bytes], { type }))
  try {
    const img = await decodeImage(url)
    if (!img.naturalWidth || !img.naturalHeight) throw new Error('主题图片尺寸无效')
    const natural = { width: img.naturalWidth, height: img.naturalHeight }
    const size = shrunk(natural, shrinkFactor(natural, { short: STILL_MAX_SHORT_SIDE, long: STILL_MAX_LONG_SIDE }))
    const c = canvasOf(size.width, size.height)
    c.getContext('2d')?.drawImage(img, 0, 0, size.width, size.height)
    return c
  } finally {
    URL.revokeObjectURL(url)
  }
}

export function loadStillThemeImage(fileName: string): Promise<StillPicture> {
  return stills.get(fileName, async () => {
    const type = pictureType(fileName)
    const decoded = await decodePictureOffThread(fileName, type, { short: STILL_MAX_SHORT_SIDE, long: STILL_MAX_LONG_SIDE })
    if (decoded) {
      if (!decoded.width || !decoded.height) throw new Error('主题图片尺寸无效')
      return decoded
    }
    return decodeStillOnPage(ownBuffer(await readThemeAssetBytes(fileName)), type)
  })
}

// ---- GIFs ----

export interface PreparedGif {
  fileName: string
  buffer: Uint8Array
  frameCount: number
  delays: number[]
  firstFrameBitmap: ImageBitmap | null
  /**
   * Beyond what the page decodes (see logic/gifBudget): shown as its first
   * frame, a still that the web view's own decoder made off the page's thread.
   */
  still: boolean
}

const gifs = new PromiseCache<PreparedGif>()

export function preparedGif(fileName: string): PreparedGif | undefined {
  return gifs.done.get(fileName)
}

/** The first frame of a GIF the page does not decode, by the web view's decoder at a still's size. */
async function gifStill(fileName: string): Promise<ImageBitmap | null> {
  const still = await loadStillThemeImage(fileName).catch(() => null)
  if (!still) return null
  return still instanceof HTMLCanvasElement ? createImageBitmap(still) : still
}

export function prepareGifTheme(fileName: string): Promise<PreparedGif> {
  return gifs.get(fileName, async () => {
    const buffer = await readThemeAssetBytes(fileName)
    const plan = gifPlanOf(buffer)
    if (!plan.animate && plan.reason !== 'empty') {
      console.warn(`GIF 超出页面解码预算（${plan.reason}），显示首帧`, fileName)
      const firstFrameBitmap = await gifStill(fileName)
      return { fileName, buffer, frameCount: 1, delays: [100], firstFrameBitmap, still: true }
    }
    const delays = await themesApi.getGifFrameDelays(fileName, null).catch(() => [] as number[])
    let firstFrameBitmap: ImageBitmap | null = null
    let decoded = 0
    try {
      const decoder = new GifFrameDecoder(buffer)
      decoded = decoder.frameCount
      firstFrameBitmap = await decoder.firstBitmap()
      decoder.dispose()
    } catch {
      // no first frame: the player decodes when it starts
    }
    const frameCount = Math.max(decoded, delays.length, 1)
    return { fileName, buffer, frameCount, delays: fitGifDelays(delays, frameCount), firstFrameBitmap, still: false }
  })
}

// ---- MP4 clips ----

export function mp4TargetSize(productPid: number, size?: { width: number; height: number }) {
  if (size && size.width > 0 && size.height > 0) return { width: Math.round(size.width), height: Math.round(size.height) }
  return tftScreenSize(productPid) ?? { width: 640, height: 480 }
}

function sizeKey(fileName: string, size: { width: number; height: number }): string {
  return `${fileName}|${size.width}x${size.height}`
}

/** The path as the file system names it: no extended-length prefixes. */
export function plainPlaybackPath(path: string): string {
  if (path.startsWith('\\\\?\\UNC\\')) return `\\\\${path.slice(8)}`
  if (path.startsWith('\\\\?\\')) return path.slice(4)
  return path
}

const mp4Paths = new PromiseCache<string>()
const mp4Urls = new PromiseCache<string>()

export function prepareMp4PlaybackPath(
  fileName: string,
  productPid: number,
  size?: { width: number; height: number },
): Promise<string> {
  const target = mp4TargetSize(productPid, size)
  return mp4Paths.get(sizeKey(fileName, target), async () => {
    if (!insideFramework()) throw new Error('MP4 主题需在桌面应用中运行')
    const source = await themesApi.resolveThemeAssetPath(fileName, false)
    return plainPlaybackPath(await themesApi.prepareMp4ForPlayback(source, target.width, target.height))
  })
}

export function isMp4Prepared(fileName: string, productPid: number, size?: { width: number; height: number }): boolean {
  return mp4Paths.done.has(sizeKey(fileName, mp4TargetSize(productPid, size)))
}

/**
 * A playable address of the clip. The web view's media player has no source
 * for the asset scheme, so the clip's bytes come over it once and play from a
 * blob address, kept for the life of the page.
 */
export function resolveMp4PlaybackUrl(
  fileName: string,
  productPid: number,
  size?: { width: number; height: number },
): Promise<string> {
  const target = mp4TargetSize(productPid, size)
  return mp4Urls.get(sizeKey(fileName, target), async () => {
    const path = await prepareMp4PlaybackPath(fileName, productPid, target)
    return playableBlobUrl(assetUrl(path))
  })
}

export function isMp4UrlKnown(fileName: string, productPid: number): boolean {
  return mp4Urls.has(sizeKey(fileName, mp4TargetSize(productPid)))
}

async function playableBlobUrl(url: string): Promise<string> {
  const res = await fetch(url)
  if (!res.ok) throw new Error(`视频加载失败: ${res.status}`)
  return clipBlobUrl(new Blob([await res.arrayBuffer()], { type: 'video/mp4' }))
}

// ---- frames of videos ----

/** A JPEG (with a side limit) or PNG data URL of a clip's first frame; empty on failure. */
export function grabVideoFrame(url: string, { timeoutMs = VIDEO_THUMB_TIMEOUT_MS, side }: { timeoutMs?: number; side?: number } = {}): Promise<string> {
  return new Promise((resolve) => {
    const video = document.createElement('video')
    video.muted = true
    video.playsInline = true
    video.preload = 'auto'
    if (/^(https?:|asset:|blob:)/.test(url)) video.crossOrigin = 'anonymous'
    let done = false
    let seekTimer: ReturnType<typeof setTimeout> | null = null
    const finish = (value: string) => {
      if (done) return
      done = true
      clearTimeout(overall)
      if (seekTimer) clearTimeout(seekTimer)
      unloadVideo(video)
      resolve(value)
    }
    const overall = setTimeout(() => finish(''), timeoutMs)
    const grab = (): boolean => {
      if (video.readyState < 2 || !video.videoWidth || !video.videoHeight) return false
      const k = side ? Math.min(1, side / Math.max(video.videoWidth, video.videoHeight)) : 1
      const c = canvasOf(Math.max(1, Math.round(video.videoWidth * k)), Math.max(1, Math.round(video.videoHeight * k)))
      try {
        c.getContext('2d')?.drawImage(video, 0, 0, c.width, c.height)
        finish(side ? c.toDataURL('image/jpeg', THUMB_QUALITY) : c.toDataURL('image/png'))
      } catch {
        finish('')
      }
      return true
    }
    const onReady = () => {
      if (grab()) return
      video.addEventListener('seeked', () => grab() || finish(''), { once: true })
      seekTimer = setTimeout(() => finish(''), FRAME_GRAB_SEEK_MS)
      video.currentTime = 0.001
    }
    video.addEventListener('loadeddata', onReady, { once: true })
    video.addEventListener('canplay', onReady, { once: true })
    video.addEventListener('error', () => finish(''), { once: true })
    video.src = url
  })
}

// ---- thumbnails ----

const thumbs = new PromiseCache<string>()

function thumbKey(fileName: string, productPid: number): string {
  const kind = themeMediaKind(fileName)
  const scrambledVideo = isScrambledUserPackFile(fileName) && kind !== 'image' && kind !== 'gif'
  return kind === 'mp4' || scrambledVideo ? sizeKey(fileName, mp4TargetSize(productPid)) : fileName
}

function storedThumb(key: string): string | undefined {
  try {
    const v = sessionStorage.getItem(THUMB_STORAGE_PREFIX + key)
    return v && v.startsWith('data:image/') ? v : undefined
  } catch {
    return undefined
  }
}

export function cachedThemeThumbnail(fileName: string, productPid: number): string | undefined {
  const key = thumbKey(fileName, productPid)
  return thumbs.done.get(key) ?? storedThumb(key)
}

export function forgetThemeThumbnail(fileName: string, productPid: number): void {
  const key = thumbKey(fileName, productPid)
  thumbs.delete(key)
  try {
    sessionStorage.removeItem(THUMB_STORAGE_PREFIX + key)
  } catch {
    // nothing kept
  }
}

function scaledJpeg(source: CanvasImageSource, width: number, height: number): string {
  if (!width || !height) throw new Error('缩略图尺寸无效')
  const k = Math.min(1, THUMB_SIDE / Math.max(width, height))
  const c = canvasOf(Math.max(1, Math.round(width * k)), Math.max(1, Math.round(height * k)))
  const ctx = c.getContext('2d')
  if (!ctx) throw new Error('缩略图绘制失败')
  ctx.drawImage(source, 0, 0, c.width, c.height)
  const url = c.toDataURL('image/jpeg', THUMB_QUALITY)
  if (!url.startsWith('data:image/')) throw new Error('缩略图编码失败')
  return url
}

export function loadThemeThumbnail(fileName: string, productPid: number): Promise<string> {
  const key = thumbKey(fileName, productPid)
  const known = thumbs.done.get(key) ?? storedThumb(key)
  if (known) return Promise.resolve(known)
  return thumbs.get(key, async () => {
    const url = await makeThumbnail(fileName)
    try {
      sessionStorage.setItem(THUMB_STORAGE_PREFIX + key, url)
    } catch {
      // a full session storage keeps it in memory only
    }
    return url
  })
}

async function makeThumbnail(fileName: string): Promise<string> {
  const kind = themeMediaKind(fileName)
  if (isBuiltinThemeFile(fileName) && kind === 'image') return resolveThemeAssetUrl(fileName)
  if (kind === 'mp4' || (isScrambledUserPackFile(fileName) && kind !== 'image' && kind !== 'gif')) {
    const path = await themesApi.resolveThemeAssetPath(fileName, true)
    const off = await clipThumbnailOffThread(assetUrl(path), THUMB_SIDE, THUMB_QUALITY)
    if (off) return off
    // No decoder for it off the page: a media element plays it to its first frame.
    const url = URL.createObjectURL(new Blob([await fetchBytes(assetUrl(path))], { type: 'video/mp4' }))
    try {
      const frame = await grabVideoFrame(url, { side: THUMB_SIDE, timeoutMs: VIDEO_THUMB_TIMEOUT_MS })
      if (!frame) throw new Error('视频缩略图生成失败')
      return frame
    } finally {
      URL.revokeObjectURL(url)
    }
  }
  if (kind === 'gif') {
    // From its bytes: a picture loaded from the asset scheme would taint the
    // canvas in a web view that counts that scheme as another origin.
    const off = await pictureThumbnailOffThread(fileName, pictureType(fileName), THUMB_SIDE, THUMB_QUALITY)
    if (off) return off
    // The first frame the preview shows, made within the page's GIF budget.
    const first = (await prepareGifTheme(fileName)).firstFrameBitmap
    if (!first?.width || !first.height) throw new Error('GIF 缩略图尺寸无效')
    return scaledJpeg(first, first.width, first.height)
  }
  // The still the preview draws (decoded once, off the page's thread and no
  // larger than it is drawn): scaling it down here is quick.
  const still = await loadStillThemeImage(fileName)
  return scaledJpeg(still, still.width, still.height)
}

async function fetchBytes(url: string): Promise<ArrayBuffer> {
  const res = await fetch(url)
  if (!res.ok) throw new Error(`视频加载失败: ${res.status}`)
  return res.arrayBuffer()
}

// ---- warming ----

function isPrepared(fileName: string, productPid: number): boolean {
  const kind = themeMediaKind(fileName)
  if (kind === 'gif') return gifs.done.has(fileName)
  if (kind === 'mp4') return mp4Urls.has(sizeKey(fileName, mp4TargetSize(productPid)))
  return stills.done.has(fileName)
}

export function warmThemeMediaOne(fileName: string, productPid: number): Promise<unknown> {
  const kind = themeMediaKind(fileName)
  const work =
    kind === 'gif'
      ? prepareGifTheme(fileName)
      : kind === 'mp4'
        ? resolveMp4PlaybackUrl(fileName, productPid)
        : loadStillThemeImage(fileName)
  return work.catch(() => undefined)
}

const idle = (ms: number) =>
  new Promise<void>((resolve) => {
    const w = window as Window & { requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number }
    if (w.requestIdleCallback) w.requestIdleCallback(() => resolve(), { timeout: ms })
    else setTimeout(resolve, Math.min(ms, 200))
  })

/** The priority file at once, the others one after another when the page is idle. */
export async function warmThemeMedia(fileNames: readonly string[], opts: { priority?: string; productPid: number }): Promise<void> {
  const names = [...new Set(fileNames.map((n) => n.trim()).filter((n) => n !== ''))]
  if (opts.priority && names.includes(opts.priority)) {
    names.splice(names.indexOf(opts.priority), 1)
    if (!isPrepared(opts.priority, opts.productPid)) void warmThemeMediaOne(opts.priority, opts.productPid)
  }
  for (const name of names) {
    if (isPrepared(name, opts.productPid)) continue
    await idle(800)
    await warmThemeMediaOne(name, opts.productPid)
  }
}
