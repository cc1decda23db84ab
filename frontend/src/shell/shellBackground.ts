// The shell's background pictures are drawings. Painted from the drawing, they
// are drawn again under every number that changes; so each is drawn once into
// a bitmap at the shell's size: a plain one for the page area and a softened
// one for the title bar and sidebar, which show the background blurred. A
// blur filter on those bars would be worked out again on every repaint.
import bgDark from '../assets/images/bg-dark.svg'
import bgLight from '../assets/images/bg-light.svg'
import type { ThemeMode } from '../theme/themeMode'

const BLUR_PX = 10

async function loadImage(url: string): Promise<HTMLImageElement> {
  const img = new Image()
  img.src = url
  await img.decode()
  return img
}

function toBlobUrl(canvas: HTMLCanvasElement): Promise<string> {
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(URL.createObjectURL(b)) : reject(new Error('no bitmap'))), 'image/png'),
  )
}

function coverDraw(ctx: CanvasRenderingContext2D, img: CanvasImageSource, sw: number, sh: number, w: number, h: number) {
  const k = Math.max(w / sw, h / sh)
  ctx.drawImage(img, (w - sw * k) / 2, (h - sh * k) / 2, sw * k, sh * k)
}

function canvasOf(w: number, h: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas')
  c.width = w
  c.height = h
  const ctx = c.getContext('2d')
  if (!ctx) throw new Error('no 2d context')
  return [c, ctx]
}

export async function rasterizeBackground(url: string, width: number, height: number): Promise<{ plain: string; blurred: string }> {
  const w = Math.max(1, Math.round(width))
  const h = Math.max(1, Math.round(height))
  const img = await loadImage(url)
  const sw = img.naturalWidth || w
  const sh = img.naturalHeight || h
  const [plain, pctx] = canvasOf(w, h)
  coverDraw(pctx, img, sw, sh, w, h)
  const [soft, sctx] = canvasOf(w, h)
  if (typeof (sctx as { filter?: unknown }).filter === 'string') {
    sctx.filter = `blur(${BLUR_PX}px)`
    sctx.drawImage(plain, 0, 0)
    sctx.filter = 'none'
  } else {
    // Without canvas filters: down to an eighth and back up, smoothed.
    const [small, smctx] = canvasOf(Math.max(1, Math.round(w / 8)), Math.max(1, Math.round(h / 8)))
    smctx.drawImage(plain, 0, 0, small.width, small.height)
    sctx.imageSmoothingQuality = 'high'
    sctx.drawImage(small, 0, 0, w, h)
  }
  return { plain: await toBlobUrl(plain), blurred: await toBlobUrl(soft) }
}

/**
 * Keeps the root's --hy-shell-raster and --hy-shell-raster-blur (and the
 * shell size they were drawn at) in step with the theme and the shell's size.
 * Answers the clean-up.
 */
export function installShellBackground(shell: HTMLElement, themeMode: () => ThemeMode): () => void {
  const root = document.documentElement
  let urls: string[] = []
  let token = 0
  let timer: ReturnType<typeof setTimeout> | null = null

  async function redraw() {
    const mine = ++token
    const { width, height } = shell.getBoundingClientRect()
    if (width < 1 || height < 1) return
    try {
      const made = await rasterizeBackground(themeMode() === 'dark' ? bgDark : bgLight, width, height)
      if (mine !== token) {
        URL.revokeObjectURL(made.plain)
        URL.revokeObjectURL(made.blurred)
        return
      }
      root.style.setProperty('--hy-shell-raster', `url("${made.plain}")`)
      root.style.setProperty('--hy-shell-raster-blur', `url("${made.blurred}")`)
      root.style.setProperty('--hy-shell-w', `${Math.round(width)}px`)
      root.style.setProperty('--hy-shell-h', `${Math.round(height)}px`)
      for (const u of urls) URL.revokeObjectURL(u)
      urls = [made.plain, made.blurred]
    } catch (e) {
      // the drawings themselves stay in use
      console.warn('[shell] background bitmap not made:', e)
    }
  }

  const schedule = () => {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => void redraw(), 150)
  }
  const observer = new ResizeObserver(schedule)
  observer.observe(shell)
  void redraw()
  return () => {
    observer.disconnect()
    if (timer) clearTimeout(timer)
    token++
    for (const u of urls) URL.revokeObjectURL(u)
    urls = []
  }
}
