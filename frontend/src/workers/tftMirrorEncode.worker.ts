// Encodes screen frames to JPEG off the page's thread. One request at a time,
// in arrival order; the canvas is kept while the frame size stays the same.
import type { EncodeReply, EncodeRequest } from '../logic/encoderPool'

let canvas: OffscreenCanvas | null = null
let ctx: OffscreenCanvasRenderingContext2D | null = null

function reply(message: EncodeReply, transfer: Transferable[] = []) {
  ;(self as unknown as Worker).postMessage(message, transfer)
}

self.onmessage = async (ev: MessageEvent<EncodeRequest>) => {
  const { id, frame, quality } = ev.data
  const bitmap = frame as ImageBitmap
  try {
    if (!canvas || canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
      ctx = canvas.getContext('2d', { alpha: false })
    }
    if (!ctx) throw new Error('no 2d context')
    ctx.drawImage(bitmap, 0, 0)
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality })
    const jpeg = await blob.arrayBuffer()
    reply({ id, ok: true, jpeg }, [jpeg])
  } catch (e) {
    reply({ id, ok: false, error: e instanceof Error ? e.message : String(e) })
  } finally {
    bitmap.close?.()
  }
}
