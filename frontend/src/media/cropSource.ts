// The still picture the crop editor shows for a theme's medium: a GIF's first
// frame, a clip's first frame (held in a hidden, paused video) or the picture.
import { themeMediaKind } from '../logic/themeFiles'
import { VideoBackground } from './players'
import { VIDEO_FIRST_FRAME_WAIT_MS } from './previewBackground'
import { loadStillThemeImage, prepareGifTheme, resolveMp4PlaybackUrl } from './themeMedia'

export interface CropSource {
  image: CanvasImageSource
  width: number
  height: number
  /** Releases a video element; pictures need nothing. */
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

// Paused at 0 s; the editor draws once the seek has landed (or a second later anyway).
function atStart(player: VideoBackground): Promise<void> {
  const video = player.video
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      video.removeEventListener('seeked', done)
      resolve()
    }
    const timer = setTimeout(done, 1000)
    video.addEventListener('seeked', done)
    player.seekToStart()
  })
}

async function videoSource(fileName: string, productPid: number, frame: { width: number; height: number }): Promise<CropSource> {
  const url = await resolveMp4PlaybackUrl(fileName, productPid, frame)
  const player = new VideoBackground()
  try {
    const until = performance.now() + VIDEO_FIRST_FRAME_WAIT_MS
    await player.load(url, VIDEO_FIRST_FRAME_WAIT_MS)
    await player.waitForFrame(Math.max(0, until - performance.now()))
    if (player.video.readyState < 2) throw new Error('video not ready')
    player.pausePlayback()
    await atStart(player)
  } catch (e) {
    player.dispose()
    throw e
  }
  const { videoWidth, videoHeight } = player.video
  return { image: player.video, width: videoWidth, height: videoHeight, dispose: () => player.dispose() }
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
