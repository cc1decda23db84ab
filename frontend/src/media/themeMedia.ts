// Theme media as the page gets them: from the back end (paths, bytes, the
// playable clip), decoded once and shared through caches that forget a
// failure so the next request tries again.
import * as themesApi from '../api/themes'
import { assetUrl, insideFramework } from '../bridge/framework'
import { idle, nextTask } from '../shell/idle'
import { fitGifDelays } from '../logic/gifTiming'
import { tftScreenSize } from '../logic/productCatalogue'
import { effectiveThemeFileName, isBuiltinThemeFile, isScrambledUserPackFile, themeMediaKind } from '../logic/themeFiles'
import { shrinkFactor, shrunk } from '../logic/pictureSize'
import { GifFrameDecoder, gifPlanOf, type PreparedGif } from './gifDecoder'

export type { PreparedGif }
import { clipThumbnailOffThread, decodePictureOffThread, pictureThumbnailOffThread, videoDecodingReady } from './imageWorker'
import { decodeFirstFrame, demuxClip, rangeReader, readClipStart, type ClipTrack } from './clipDecoder'

export const THUMB_SIDE = 200
export const THUMB_QUALITY = 0.82
export const VIDEO_THUMB_TIMEOUT_MS = 20_000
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

/** The asset address of the clip prepared for that size. */
export function resolveMp4PlaybackUrl(
  fileName: string,
  productPid: number,
  size?: { width: number; height: number },
): Promise<string> {
  const target = mp4TargetSize(productPid, size)
  return mp4Urls.get(sizeKey(fileName, target), async () => assetUrl(await prepareMp4PlaybackPath(fileName, productPid, target)))
}

export function isMp4UrlKnown(fileName: string, productPid: number): boolean {
  return mp4Urls.has(sizeKey(fileName, mp4TargetSize(productPid)))
}

async function fetchBytes(url: string): Promise<ArrayBuffer> {
  const res = await fetch(url)
  if (!res.ok) throw new Error(`视频加载失败: ${res.status}`)
  return res.arrayBuffer()
}

/**
 * Clips read and demuxed, by address: the panel shown again, the editor and
 * the preview share one. Only the last few are kept: each holds its whole file.
 */
export const CLIP_TRACKS_KEPT = 2
const clipTracks = new Map<string, Promise<ClipTrack>>()

export function loadClipTrack(url: string): Promise<ClipTrack> {
  const hit = clipTracks.get(url)
  if (hit) {
    clipTracks.delete(url)
    clipTracks.set(url, hit)
    return hit
  }
  // The file's arrival, its reading and the decoder's start are each a
  // task of their own: together they stopped the page for too long.
  const p = fetchBytes(url).then(async (bytes) => {
    await nextTask()
    return demuxClip(bytes)
  })
  p.catch(() => clipTracks.get(url) === p && clipTracks.delete(url))
  clipTracks.set(url, p)
  while (clipTracks.size > CLIP_TRACKS_KEPT) clipTracks.delete(clipTracks.keys().next().value as string)
  return p
}

/** The clip of a theme at the screen's size, ready to decode. */
export async function loadThemeClip(fileName: string, productPid: number, size?: { width: number; height: number }): Promise<ClipTrack> {
  return loadClipTrack(await resolveMp4PlaybackUrl(fileName, productPid, size))
}

/**
 * Enough of the clip at that address to decode its first frame: the clip
 * itself when it is read already (a preview plays it), else its tables and
 * first samples, read by ranges: a few hundred kilobytes, not the file.
 */
export function loadClipStart(url: string): Promise<ClipTrack> {
  return clipTracks.get(url) ?? readClipStart(rangeReader(url))
}

/** The start of a theme's clip at the screen's size (for a frozen first frame). */
export async function loadThemeClipStart(fileName: string, productPid: number, size?: { width: number; height: number }): Promise<ClipTrack> {
  return loadClipStart(await resolveMp4PlaybackUrl(fileName, productPid, size))
}

// ---- frames of videos ----

/** A clip's first frame as a picture of its own size; fails with "video not ready" past `ms`. */
export async function clipFirstFrame(track: ClipTrack, ms: number): Promise<ImageBitmap> {
  await videoDecodingReady()
  const frame = await decodeFirstFrame(track, ms)
  try {
    return await createImageBitmap(frame)
  } finally {
    frame.close()
  }
}

/** A JPEG (with a side limit) or PNG data URL of a clip's first frame; empty on failure. */
export async function grabVideoFrame(url: string, { timeoutMs = VIDEO_THUMB_TIMEOUT_MS, side }: { timeoutMs?: number; side?: number } = {}): Promise<string> {
  try {
    // Its start only, read for this once: a thumbnail's clip need not push the playing ones out.
    const picture = await clipFirstFrame(await loadClipStart(url), timeoutMs)
    try {
      const k = side ? Math.min(1, side / Math.max(picture.width, picture.height)) : 1
      const c = canvasOf(Math.max(1, Math.round(picture.width * k)), Math.max(1, Math.round(picture.height * k)))
      c.getContext('2d')?.drawImage(picture, 0, 0, c.width, c.height)
      return side ? c.toDataURL('image/jpeg', THUMB_QUALITY) : c.toDataURL('image/png')
    } finally {
      picture.close()
    }
  } catch {
    return ''
  }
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

/**
 * The theme's thumbnail as a picture, when one is kept already (this page's
 * or, after a reload, the window's session's): it stands for a clip until
 * the clip's first frame is in. Null when none is kept or it does not decode.
 */
export async function cachedThemePoster(fileName: string, productPid: number): Promise<HTMLImageElement | null> {
  const url = cachedThemeThumbnail(fileName, productPid)
  if (!url) return null
  return decodeImage(url).catch(() => null)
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
    const url = await makeThumbnail(fileName, productPid)
    try {
      sessionStorage.setItem(THUMB_STORAGE_PREFIX + key, url)
    } catch {
      // a full session storage keeps it in memory only
    }
    return url
  })
}

async function makeThumbnail(fileName: string, productPid: number): Promise<string> {
  const kind = themeMediaKind(fileName)
  if (isBuiltinThemeFile(fileName) && kind === 'image') return resolveThemeAssetUrl(fileName)
  if (kind === 'mp4' || (isScrambledUserPackFile(fileName) && kind !== 'image' && kind !== 'gif')) {
    const path = await themesApi.resolveThemeAssetPath(fileName, true)
    const off = await clipThumbnailOffThread(assetUrl(path), THUMB_SIDE, THUMB_QUALITY)
    if (off) return off
    // A codec the video decoder lacks, as an imported clip's may be: from the
    // clip as converted for the screen (always decodable), off the page's
    // thread too; here only when no worker can (or a frame layout it cannot
    // read).
    const converted = await resolveMp4PlaybackUrl(fileName, productPid)
    const again = await clipThumbnailOffThread(converted, THUMB_SIDE, THUMB_QUALITY)
    if (again) return again
    const frame = await grabVideoFrame(converted, {
      side: THUMB_SIDE,
      timeoutMs: VIDEO_THUMB_TIMEOUT_MS,
    })
    if (!frame) throw new Error('视频缩略图生成失败')
    return frame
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

/** The priority file at once, the others one after another when the page is idle. */
export async function warmThemeMedia(fileNames: readonly string[], opts: { priority?: string; productPid: number }): Promise<void> {
  const names = [...new Set(fileNames.map((n) => n.trim()).filter((n) => n !== ''))]
  if (opts.priority && names.includes(opts.priority)) {
    names.splice(names.indexOf(opts.priority), 1)
    if (!isPrepared(opts.priority, opts.productPid)) void warmThemeMediaOne(opts.priority, opts.productPid)
  }
  for (const name of names) {
    if (isPrepared(name, opts.productPid)) continue
    await idle(800, 200)
    await warmThemeMediaOne(name, opts.productPid)
  }
}
