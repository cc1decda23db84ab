// The shell's background pictures are drawings. Painted from the drawing, they
// are drawn again under every number that changes; so each is drawn once into
// a bitmap at the shell's size: a plain one for the page area and a softened
// one for the title bar and sidebar, which show the background blurred. A
// blur filter on those bars would be worked out again on every repaint.
// The softened one is made at a quarter of the size (the style stretches it
// over the shell; a blur loses nothing by it), a sixteenth of the work to
// encode. The shell starts them once the start page shows its first
// readings; until then the drawing itself serves.
// A bitmap is shown only once decoded: a style that names a picture still
// loading paints no background at all for a frame or more.
import bgDark from '../assets/images/bg-dark.svg'
import bgLight from '../assets/images/bg-light.svg'
import type { ThemeMode } from '../theme/themeMode'

const BLUR_PX = 10
const SOFT_SCALE = 4

/** The theme's background drawing, as the style sheet names it. */
export function shellDrawing(mode: ThemeMode): string {
  return mode === 'dark' ? bgDark : bgLight
}

/** The picture at `url`, loaded and decoded. */
export async function decodedImage(url: string): Promise<HTMLImageElement> {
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
  const img = await decodedImage(url)
  const sw = img.naturalWidth || w
  const sh = img.naturalHeight || h
  const [plain, pctx] = canvasOf(w, h)
  coverDraw(pctx, img, sw, sh, w, h)
  const sw4 = Math.max(1, Math.round(w / SOFT_SCALE))
  const sh4 = Math.max(1, Math.round(h / SOFT_SCALE))
  const [soft, sctx] = canvasOf(sw4, sh4)
  sctx.imageSmoothingQuality = 'high'
  if (typeof (sctx as { filter?: unknown }).filter === 'string') {
    sctx.filter = `blur(${BLUR_PX / SOFT_SCALE}px)`
    sctx.drawImage(plain, 0, 0, sw4, sh4)
    sctx.filter = 'none'
  } else {
    // Without canvas filters: down to an eighth and back up, smoothed.
    const [small, smctx] = canvasOf(Math.max(1, Math.round(w / 8)), Math.max(1, Math.round(h / 8)))
    smctx.drawImage(plain, 0, 0, small.width, small.height)
    sctx.drawImage(small, 0, 0, sw4, sh4)
  }
  return { plain: await toBlobUrl(plain), blurred: await toBlobUrl(soft) }
}

export interface ShellBackground {
  /** The theme changed: its bitmap at once when made before, else its drawing until the bitmap is made. */
  themeChanged(): void
  stop(): void
}

// The decoded pictures are kept with their addresses: the style's use of an
// address finds the picture already decoded.
type Bitmaps = { plain: string; blurred: string; decoded: HTMLImageElement[] }

/**
 * Keeps the root's --hy-shell-raster and --hy-shell-raster-blur (and the
 * shell size they were drawn at) in step with the theme and the shell's size.
 * The bitmaps of both themes at the current size are kept, the other theme's
 * made once the shown one is, so a switch of theme shows the new picture at
 * once; until a bitmap exists the new theme's own drawing shows (the style
 * sheet's fallback), never the old theme's picture.
 */
export function installShellBackground(shell: HTMLElement, themeMode: () => ThemeMode): ShellBackground {
  const root = document.documentElement
  // Bitmaps by theme, all of one size.
  const made = new Map<ThemeMode, Bitmaps>()
  let madeSize = ''
  let token = 0
  let timer: ReturnType<typeof setTimeout> | null = null
  let stopped = false

  const revoke = (b: { plain: string; blurred: string }) => {
    URL.revokeObjectURL(b.plain)
    URL.revokeObjectURL(b.blurred)
  }
  function forgetAll() {
    for (const b of made.values()) revoke(b)
    made.clear()
  }
  function show(b: Bitmaps | undefined, width: number, height: number) {
    if (!b) {
      root.style.removeProperty('--hy-shell-raster')
      root.style.removeProperty('--hy-shell-raster-blur')
      return
    }
    root.style.setProperty('--hy-shell-raster', `url("${b.plain}")`)
    root.style.setProperty('--hy-shell-raster-blur', `url("${b.blurred}")`)
    root.style.setProperty('--hy-shell-w', `${width}px`)
    root.style.setProperty('--hy-shell-h', `${height}px`)
  }

  // Bitmaps under way, by theme and size: a redraw that wants one already
  // being made waits for it rather than making it again (the resize
  // observer's first report comes while the first is still being made).
  const pending = new Map<string, Promise<boolean>>()
  function make(mode: ThemeMode, width: number, height: number, size: string): Promise<boolean> {
    const key = `${mode} ${size}`
    let job = pending.get(key)
    if (!job) {
      job = (async () => {
        let urls: { plain: string; blurred: string } | null = null
        try {
          urls = await rasterizeBackground(shellDrawing(mode), width, height)
          const decoded = await Promise.all([decodedImage(urls.plain), decodedImage(urls.blurred)])
          const bitmaps = { ...urls, decoded }
          urls = null
          if (stopped || size !== madeSize || made.has(mode)) {
            revoke(bitmaps)
            return !stopped && size === madeSize && made.has(mode)
          }
          made.set(mode, bitmaps)
          return true
        } catch (e) {
          // the drawings themselves stay in use
          if (urls) revoke(urls)
          console.warn('[shell] background bitmap not made:', e)
          return false
        } finally {
          pending.delete(key)
        }
      })()
      pending.set(key, job)
    }
    return job
  }

  async function redraw() {
    const mine = ++token
    const rect = shell.getBoundingClientRect()
    const width = Math.round(rect.width)
    const height = Math.round(rect.height)
    if (width < 1 || height < 1) return
    const size = `${width}x${height}`
    if (size !== madeSize) {
      forgetAll()
      madeSize = size
    }
    const mode = themeMode()
    if (!made.has(mode)) {
      show(undefined, width, height)
      if (!(await make(mode, width, height, size))) return
    }
    if (mine !== token || themeMode() !== mode) return
    show(made.get(mode), width, height)
    // The other theme's, for the next switch.
    const other: ThemeMode = mode === 'dark' ? 'light' : 'dark'
    if (!made.has(other)) await make(other, width, height, size)
  }

  const schedule = () => {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => void redraw(), 150)
  }
  const observer = new ResizeObserver(schedule)
  observer.observe(shell)
  void redraw()
  return {
    themeChanged() {
      if (!stopped) void redraw()
    },
    stop() {
      stopped = true
      observer.disconnect()
      if (timer) clearTimeout(timer)
      token++
      forgetAll()
    },
  }
}
