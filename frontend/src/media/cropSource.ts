// The still picture the crop editor shows for a theme's medium: a GIF's first
// frame, a clip's first frame (decoded, then held as a picture) or the picture.
import { themeMediaKind } from '../logic/themeFiles'
import { VIDEO_FIRST_FRAME_WAIT_MS } from './previewBackground'
import { clipFirstFrame, loadStillThemeImage, loadThemeClipStart, prepareGifTheme } from './themeMedia'

export interface CropSource {
  image: CanvasImageSource
  width: number
  height: number
  /** Lets go of a picture made for the editor alone. */
  dispose(): void
}

const still = (image: CanvasImageSource, width: number, height: number): CropSource => ({
  image,
  width,
  height,
  dispose: () => undefined,
})

function sized(s: CropSource): CropSource {
  if (!(s.width > 0 && s.height > 0)) {
    s.dispose()
    throw new Error('source size missing')
  }
  return s
}

async function gifSource(fileName: string): Promise<CropSource> {
  const gif = await prepareGifTheme(fileName).catch(() => null)
  const bitmap = gif?.firstFrameBitmap
  if (bitmap) return still(bitmap, bitmap.width, bitmap.height)
  // A GIF the decoder refuses may still open as a picture.
  const pic = await loadStillThemeImage(fileName)
  return still(pic, pic.width, pic.height)
}

async function videoSource(fileName: string, productPid: number, frame: { width: number; height: number }): Promise<CropSource> {
  const picture = await clipFirstFrame(await loadThemeClipStart(fileName, productPid, frame), VIDEO_FIRST_FRAME_WAIT_MS)
  return { image: picture, width: picture.width, height: picture.height, dispose: () => picture.close() }
}

export async function loadCropSource(
  fileName: string,
  productPid: number,
  frame: { width: number; height: number },
): Promise<CropSource> {
  const kind = themeMediaKind(fileName)
  if (kind === 'gif') return sized(await gifSource(fileName))
  if (kind === 'mp4') return sized(await videoSource(fileName, productPid, frame))
  const pic = await loadStillThemeImage(fileName)
  return sized(still(pic, pic.width, pic.height))
}
