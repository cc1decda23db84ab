// The background sender's drawing: the still picture or the GIF's current
// frame placed by cover and crop in the frame the screen shows, the widgets
// laid out in it, turned into the panel's frame, scaled and encoded the same
// way as the open page's frames.
import type { Size } from '../logic/crop'
import type { FramePainter, FrameRenderRequest } from '../logic/backgroundSender'
import { normalizeRotation } from '../logic/frameCompose'
import { drawTimeWidgets, drawWidgets } from '../logic/widgetDraw'
import type { WidgetHardware } from '../logic/widgets'
import { FrameComposer } from './deviceFrame'
import { drawCovered, GifBackground } from './players'
import { loadStillThemeImage, prepareGifTheme, type StillPicture } from './themeMedia'

export function createBackgroundPainter(o: { screen: Size; jpegScreen: boolean; hardware: () => WidgetHardware }): FramePainter {
  const composer = new FrameComposer()
  let still: StillPicture | null = null
  let gif: GifBackground | null = null

  return {
    async warmUp(fileName, kind) {
      if (kind === 'gif') {
        const prepared = await prepareGifTheme(fileName)
        const player = new GifBackground()
        player.loadFromPrepared(prepared)
        gif?.dispose()
        gif = player
        still = null
      } else {
        const picture = await loadStillThemeImage(fileName)
        gif?.dispose()
        gif = null
        still = picture
      }
    },
    gifFrameDue: () => gif?.shouldAdvanceFrame() ?? false,
    gifMsUntilNext: () => gif?.msUntilNextFrameEdge() ?? 100,
    async render(req: FrameRenderRequest) {
      const rotation = normalizeRotation(req.rotation)
      const hw = o.hardware()
      const now = new Date()
      const layers = composer.layersFor(o.screen, rotation, {
        background: (ctx, w, h) => {
          if (req.kind === 'gif' && gif) {
            gif.setCrop(req.crop)
            gif.redraw(ctx, w, h)
          } else if (still) {
            drawCovered(ctx, still, still.width, still.height, w, h, req.crop)
          } else {
            ctx.fillStyle = '#000'
            ctx.fillRect(0, 0, w, h)
          }
        },
        overlay: req.widgets.length
          ? (ctx, w, h) => {
              drawWidgets(ctx, { width: w, height: h }, 0, req.widgets, hw, { layoutOnly: true, now })
              drawTimeWidgets(ctx, { width: w, height: h }, 0, req.widgets, { layoutOnly: true, now })
            }
          : undefined,
      })
      return composer.encode(
        { screen: o.screen, rotation, jpegScreen: o.jpegScreen, videoTheme: req.kind === 'mp4' },
        layers,
      )
    },
    dispose() {
      gif?.dispose()
      gif = null
      still = null
      composer.release()
    },
  }
}
