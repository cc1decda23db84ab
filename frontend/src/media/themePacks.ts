// Theme packs: a theme with its medium in one file, exported with a preview
// picture beside it, and imported as a new theme of a screen.
import * as themesApi from '../api/themes'
import { insideFramework, saveDialog } from '../bridge/framework'
import { isIdentityCrop, normalizeCrop, rotatedFrame, type Size } from '../logic/crop'
import { composeDeviceFrame, type ComposeContext, type Rotation } from '../logic/frameCompose'
import { tftScreenSize } from '../logic/productCatalogue'
import { newThemeId, type TftThemeEntry } from '../logic/themeConfig'
import { normalizeThemeName, registerMediaExt, themeMediaKind, themePackFileName, themePackPaths } from '../logic/themeFiles'
import { THEME_PACK_FILTER } from '../logic/themeList'
import { drawTimeWidgets, drawWidgets } from '../logic/widgetDraw'
import { normalizeWidgetList, type TftWidget, type WidgetHardware } from '../logic/widgets'
import { encodeCanvasJpeg, encodeCanvasJpegNow } from './jpeg'
import { drawCovered } from './players'
import { clipFirstFrame, loadStillThemeImage, loadThemeClipStart, prepareGifTheme, prepareMp4PlaybackPath } from './themeMedia'

export const PACK_PREVIEW_QUALITY = 0.88
export const PACK_PREVIEW_VIDEO_MS = 35_000
export const PACK_PREVIEW_ENCODE_MS = 10_000

/** The fields a pack's widgets carry, nothing else. */
const PACK_WIDGET_FIELDS = [
  'id',
  'dataSource',
  'style',
  'slotIndex',
  'x',
  'y',
  'scale',
  'fontSize',
  'color',
  'activeColor',
  'inactiveColor',
  'maxValue',
  'hidden',
] as const

export function packWidgets(widgets: readonly TftWidget[]): Record<string, unknown>[] {
  return widgets.map((w) => {
    const out: Record<string, unknown> = {}
    for (const k of PACK_WIDGET_FIELDS) out[k] = (w as unknown as Record<string, unknown>)[k]
    return out
  })
}

function canvasOf(size: Size): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas')
  c.width = size.width
  c.height = size.height
  const ctx = c.getContext('2d')
  if (!ctx) throw new Error('no 2d context')
  return [c, ctx]
}

async function backgroundPicture(theme: TftThemeEntry<TftWidget>, productPid: number): Promise<[CanvasImageSource, number, number] | null> {
  const kind = themeMediaKind(theme.fileName)
  if (kind === 'mp4') {
    const first = await clipFirstFrame(await loadThemeClipStart(theme.fileName, productPid), PACK_PREVIEW_VIDEO_MS)
    return [first, first.width, first.height]
  }
  if (kind === 'gif') {
    const gif = await prepareGifTheme(theme.fileName)
    return gif.firstFrameBitmap ? [gif.firstFrameBitmap, gif.firstFrameBitmap.width, gif.firstFrameBitmap.height] : null
  }
  const still = await loadStillThemeImage(theme.fileName)
  return [still, still.width, still.height]
}

/** What the screen would show for this theme now, as a JPEG. */
export async function renderThemePackPreview(
  theme: TftThemeEntry<TftWidget>,
  productPid: number,
  rotation: Rotation,
  hw: WidgetHardware,
): Promise<Uint8Array> {
  const screen = tftScreenSize(productPid) ?? { width: 640, height: 480 }
  const frame = rotatedFrame(screen, rotation)
  const [bg, bgCtx] = canvasOf(frame)
  const picture = await backgroundPicture(theme, productPid).catch(() => null)
  if (picture) {
    drawCovered(bgCtx, picture[0], picture[1], picture[2], frame.width, frame.height, normalizeCrop(theme.crop))
    // A clip's first frame was made for this preview alone.
    if (themeMediaKind(theme.fileName) === 'mp4') (picture[0] as ImageBitmap).close()
  } else {
    bgCtx.fillStyle = '#000'
    bgCtx.fillRect(0, 0, frame.width, frame.height)
  }
  const [fg, fgCtx] = canvasOf(frame)
  const now = new Date()
  drawWidgets(fgCtx, frame, 0, theme.widgets, hw, { layoutOnly: true, now })
  drawTimeWidgets(fgCtx, frame, 0, theme.widgets, { layoutOnly: true, now })
  const [out, outCtx] = canvasOf(screen)
  composeDeviceFrame(outCtx as unknown as ComposeContext, screen, rotation, [bg, fg], false)
  // The web view encodes blobs in the page's idle time, which a playing
  // theme (or a busy machine) leaves little of: a preview may take longer
  // than a live frame, and past the deadline it is encoded on the spot.
  const bytes =
    (await encodeCanvasJpeg(out, PACK_PREVIEW_QUALITY, PACK_PREVIEW_ENCODE_MS)) ??
    encodeCanvasJpegNow(out, PACK_PREVIEW_QUALITY)
  if (!bytes || bytes.length === 0) throw new Error('preview encode failed')
  return bytes
}

/** Asks where to save, writes the pack and (best effort) its preview; null when cancelled. */
export async function exportTftThemePack(
  theme: TftThemeEntry<TftWidget>,
  productPid: number,
  rotation: Rotation,
  hw: WidgetHardware,
): Promise<{ pack: string; preview: string } | null> {
  const chosen = await saveDialog({ defaultPath: themePackFileName(theme), filters: THEME_PACK_FILTER })
  if (!chosen) return null
  const paths = themePackPaths(chosen)
  if (themeMediaKind(theme.fileName) === 'mp4') await prepareMp4PlaybackPath(theme.fileName, productPid)
  const crop = theme.crop ? normalizeCrop(theme.crop) : null
  const size = tftScreenSize(productPid)
  await themesApi.exportThemePack({
    fileName: theme.fileName,
    name: normalizeThemeName(theme.name) ?? null,
    crop: crop && !isIdentityCrop(crop) ? crop : null,
    widgets: packWidgets(theme.widgets),
    destPath: paths.pack,
    targetWidth: size?.width ?? null,
    targetHeight: size?.height ?? null,
  })
  try {
    const preview = await renderThemePackPreview(theme, productPid, rotation, hw)
    await themesApi.writeFileBytes(paths.preview, preview)
  } catch (e) {
    console.warn('[TFT] 主题包预览图未写入', e)
  }
  return paths
}

/** A pack file becomes a new custom theme (not stored yet). */
export async function importTftThemePack(path: string): Promise<TftThemeEntry<TftWidget>> {
  if (!insideFramework()) throw new Error('desktop-only')
  if (!/\.qz$/i.test(path.trim())) throw new Error('not-theme-pack')
  const meta = await themesApi.importThemePack(path)
  const mediaExt = typeof meta.mediaExt === 'string' && meta.mediaExt.trim() !== '' ? meta.mediaExt.trim().toLowerCase() : undefined
  if (mediaExt) registerMediaExt(meta.fileName, mediaExt)
  const entry: TftThemeEntry<TftWidget> = {
    id: newThemeId(),
    fileName: meta.fileName,
    custom: true,
    widgets: Array.isArray(meta.widgets) ? normalizeWidgetList(meta.widgets) : [],
  }
  const name = normalizeThemeName(meta.name)
  if (name) entry.name = name
  const crop = meta.crop ? normalizeCrop(meta.crop) : null
  if (crop && !isIdentityCrop(crop)) entry.crop = crop
  if (mediaExt) entry.mediaExt = mediaExt
  return entry
}
