// The curtain engine: animates the chosen curtain effect, draws it with the
// port groups on a 640 x 640 canvas (the page's), and every 200 ms samples
// the effect at each group's cells and streams the colours to the controller.
// The background service runs one without drawing while the page is closed.
// At most one engine runs per controller: starting one stops the other.
import { computed, effectScope, shallowRef, watch, type EffectScope } from 'vue'
import { useHidDevice } from './useHidDevice'
import type { HidGroupWrite } from '../api/devices'
import { colourFeeds, screenSnapshot, smoothedSpectrum } from './useColourFeeds'
import { useFanControllerStore } from '../stores/fanControllerStore'
import {
  advanceAnimation,
  createAnimation,
  CURTAIN_SIZE,
  effectFrame,
  emptyBlockStack,
  isAnimated,
  resetEffect,
  type EffectFrame,
} from '../logic/curtainEffects'
import { groupLayout, groupPosition, groupRect, sampleGroup, type GroupRect } from '../logic/curtainLayout'
import { drawGrid, drawGroup, drawPreview, paintRainbowStrip, type CurtainContext } from '../logic/curtainDraw'
import { blinkColours, sendPortColours, type PortColours } from '../logic/curtainSender'
import { CTRL_PORT_COUNT } from '../logic/controllerPackets'
import { CURTAIN_MUSIC, CURTAIN_SCREEN } from '../logic/lightingModes'
import type { ColourFeeds } from '../logic/colourFeeds'
import { useCurtainControls, type CurtainNotify } from './useCurtainControls'

export const LED_SAMPLE_INTERVAL_MS = 200

export type CurtainCanvas = HTMLCanvasElement | OffscreenCanvas

export interface CurtainEngineOptions {
  serialNumber: string
  getCanvas: () => CurtainCanvas | null
  /** False for the background engine: no drawing, no pointer. */
  interactive: boolean
  notify?: CurtainNotify
}

/** What tests hand in instead of the HID manager, the feeds and the clock. */
export interface CurtainEngineDeps {
  /** A sampling's reports, one group per port, in one call. */
  sendReportGroups(key: string, groups: number[][][]): Promise<HidGroupWrite[]>
  isConnected(key: string): boolean
  feeds: ColourFeeds
  now(): number
}

// Shared by every engine, so an effect handed over goes on where it was.
export const curtainAnimation = createAnimation()

// The engine running for each controller.
const runningEngines = new Map<string, { stopEngine(): void }>()

/** The serials a curtain engine is running for, and how many run (tests, benches). */
export function runningCurtainEngines(): string[] {
  return [...runningEngines.keys()]
}

/**
 * Once no curtain engine runs any more (the page closed and nothing took
 * over), the feed the running effect still holds is let go, so no capture
 * runs without an owner. A hand-over keeps it: the next engine is running
 * by the time the page's engine stops.
 */
export function releaseIdleCurtainFeeds(feeds: ColourFeeds = colourFeeds): void {
  if (runningEngines.size > 0) return
  if (curtainAnimation.running === CURTAIN_MUSIC && feeds.isAudioFeedInUse()) feeds.releaseAudioFeed()
  if (curtainAnimation.running === CURTAIN_SCREEN && feeds.isScreenFeedInUse()) feeds.releaseScreenFeed()
}

let strip: { width: number; canvas: CanvasImageSource } | null = null
function rainbowStrip(width2: number): CanvasImageSource | null {
  if (strip?.width === width2) return strip.canvas
  let canvas: OffscreenCanvas | HTMLCanvasElement
  if (typeof OffscreenCanvas !== 'undefined') canvas = new OffscreenCanvas(width2, 1)
  else if (typeof document !== 'undefined') canvas = Object.assign(document.createElement('canvas'), { width: width2, height: 1 })
  else return null
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D | null
  if (!ctx) return null
  paintRainbowStrip(ctx, width2)
  strip = { width: width2, canvas }
  return canvas
}

function defaultDeps(): CurtainEngineDeps {
  const hid = useHidDevice()
  return {
    sendReportGroups: (key, groups) => hid.sendReportGroups(key, groups),
    isConnected: (key) => hid.isDeviceConnectedByKey(key),
    feeds: colourFeeds,
    now: () => performance.now(),
  }
}

export function useCurtainEngine(opts: CurtainEngineOptions, injected?: CurtainEngineDeps) {
  const deps = injected ?? defaultDeps()
  const store = useFanControllerStore()
  const anim = curtainAnimation
  const key = opts.serialNumber

  const activeIoIndex = shallowRef(0)
  const draggingIoIndex = shallowRef<number | null>(null)
  const groupRects = shallowRef<GroupRect[]>([])
  let running = false
  let scope: EffectScope | null = null
  let sampleTimer: ReturnType<typeof setInterval> | null = null
  let frameHandle: number | null = null
  let drawWanted = false
  let sendBusy = false
  let blink = false
  const reported = new Set<number>()
  const buffers = new Map<number, Uint8Array>()

  const currentModeValue = computed(() => store.activeModeList[2])
  const readConfig = () => store.curtainModeConfigs[String(currentModeValue.value)] ?? {}
  const availableIoIndexes = computed(() =>
    Array.from({ length: CTRL_PORT_COUNT }, (_, i) => i).filter((i) => (store.availableIoPorts[i] ?? 0) > 0),
  )

  function ensureActiveIoIndex(): void {
    const lit = availableIoIndexes.value
    if (!lit.includes(activeIoIndex.value)) activeIoIndex.value = lit[0] ?? 0
  }

  /** The groups of the ports with LEDs, from the stored layout; clamped positions are stored back. */
  function computeGroups(): GroupRect[] {
    const rects: GroupRect[] = []
    for (const i of availableIoIndexes.value) {
      const cfg = store.getIoPortConfig(i)
      const layout = groupLayout(store.availableIoPorts[i], cfg.placement)
      if (layout.drawCount < 1) continue
      const pos = groupPosition(i, layout, cfg)
      const stored = typeof cfg.x === 'number' && typeof cfg.y === 'number'
      if (stored && (cfg.x !== pos.x || cfg.y !== pos.y)) store.updateIoPortConfig(i, pos)
      rects.push(groupRect(i, layout, pos, cfg.order))
    }
    return rects
  }

  function frame(): EffectFrame {
    const cfg = readConfig()
    return effectFrame(anim, {
      mode: currentModeValue.value,
      widthLevel: cfg.width,
      heightLevel: cfg.height,
      colours: cfg.custList ?? [],
      screenMode: cfg.screenMode,
      spectrum: smoothedSpectrum.value,
      snapshot: screenSnapshot.value,
    })
  }

  const advance = () => {
    const cfg = readConfig()
    return advanceAnimation(anim, deps.now(), cfg.speed, cfg.height)
  }

  // ---- drawing (the page's engine only) ----

  function resizeCanvas(): void {
    const canvas = opts.getCanvas()
    if (canvas && (canvas.width !== CURTAIN_SIZE || canvas.height !== CURTAIN_SIZE)) {
      canvas.width = CURTAIN_SIZE
      canvas.height = CURTAIN_SIZE
    }
  }

  function drawCurtainCanvas(): void {
    groupRects.value = computeGroups()
    if (!opts.interactive) return
    const canvas = opts.getCanvas()
    const ctx = canvas?.getContext('2d') as unknown as CurtainContext | null
    if (!ctx) return
    ctx.clearRect(0, 0, CURTAIN_SIZE, CURTAIN_SIZE)
    drawPreview(ctx, frame(), rainbowStrip(2 * CURTAIN_SIZE))
    drawGrid(ctx, CURTAIN_SIZE, CURTAIN_SIZE)
    for (const g of groupRects.value) {
      const look = g.port === draggingIoIndex.value ? 'dragged' : g.port === activeIoIndex.value ? 'active' : 'plain'
      drawGroup(ctx, g, look)
    }
  }

  // One loop on the display's frames: steps when due, draws when asked or stepped.
  function onFrame(): void {
    frameHandle = null
    if (!running) return
    const stepped = anim.running !== null && isAnimated(anim.running) ? advance() : 0
    if (stepped > 0 || drawWanted) {
      drawWanted = false
      drawCurtainCanvas()
    }
    if (anim.running !== null && isAnimated(anim.running)) requestFrame()
  }

  function requestFrame(): void {
    if (!opts.interactive || frameHandle !== null || typeof requestAnimationFrame === 'undefined') return
    frameHandle = requestAnimationFrame(onFrame)
  }

  function scheduleDraw(): void {
    if (!running || !opts.interactive) return
    drawWanted = true
    requestFrame()
  }

  function stopLocalAnimations(): void {
    if (frameHandle !== null) cancelAnimationFrame(frameHandle)
    frameHandle = null
  }

  // ---- effects ----

  function runModeEffect(m: number): void {
    if (anim.running === CURTAIN_MUSIC && m !== CURTAIN_MUSIC) deps.feeds.releaseAudioFeed()
    if (anim.running === CURTAIN_SCREEN && m !== CURTAIN_SCREEN) deps.feeds.releaseScreenFeed()
    stopLocalAnimations()
    const changed = m !== anim.running
    anim.running = m
    const redraw = () => {
      if (running) scheduleDraw()
    }
    if (isAnimated(m)) {
      if (changed) {
        resetEffect(anim, m)
        anim.steppedAt = deps.now()
      }
      scheduleDraw()
    } else if (m === CURTAIN_MUSIC) {
      if (deps.feeds.isAudioFeedInUse()) scheduleDraw()
      else void deps.feeds.acquireAudioFeed(redraw)
    } else if (m === CURTAIN_SCREEN) {
      if (deps.feeds.isScreenFeedInUse()) scheduleDraw()
      else void deps.feeds.acquireScreenFeed(redraw)
    } else scheduleDraw()
  }

  // ---- sampling ----

  function sampleOnce(): void {
    if (!running || !opts.getCanvas()) return
    // The page's frames stop while the window is hidden; the LEDs go on.
    advance()
    if (draggingIoIndex.value !== null) {
      blinkDragged(draggingIoIndex.value)
      return
    }
    // The page's groups come from its last drawing; the background has none to draw.
    const rects = opts.interactive ? groupRects.value : computeGroups()
    if (rects.length === 0) return
    if (sendBusy || (!opts.interactive && !deps.isConnected(key))) return
    const f = frame()
    const ports: PortColours[] = rects.map((g) => {
      const bytes = sampleGroup(f, g, buffers.get(g.port))
      buffers.set(g.port, bytes)
      return { port: g.port, bytes }
    })
    sendBusy = true
    void sendPortColours(ports, {
      sendGroups: (groups) => deps.sendReportGroups(key, groups),
      reported,
      report: (message, e) => console.error(message, e),
      stopped: () => !running,
    }).finally(() => (sendBusy = false))
  }

  function blinkDragged(port: number): void {
    blink = !blink
    const g = groupRects.value.find((r) => r.port === port)
    if (!g || sendBusy) return
    sendBusy = true
    void sendPortColours([{ port, bytes: blinkColours(g.layout.drawCount, blink) }], {
      sendGroups: (groups) => deps.sendReportGroups(key, groups),
      reported: new Set(),
      report: () => undefined,
      stopped: () => !running,
    }).finally(() => (sendBusy = false))
  }

  function startLedSampling(): void {
    if (sampleTimer === null) sampleTimer = setInterval(sampleOnce, LED_SAMPLE_INTERVAL_MS)
  }

  function stopLedSampling(): void {
    if (sampleTimer !== null) clearInterval(sampleTimer)
    sampleTimer = null
  }

  // ---- lifecycle ----

  function watchWhileRunning(): void {
    scope = effectScope(true)
    scope.run(() => {
      watch(currentModeValue, (m) => runModeEffect(m))
      watch(availableIoIndexes, ensureActiveIoIndex)
      if (!opts.interactive) return
      watch(smoothedSpectrum, () => anim.running === CURTAIN_MUSIC && scheduleDraw())
      watch(screenSnapshot, () => anim.running === CURTAIN_SCREEN && scheduleDraw())
      // Anything the canvas shows: positions, placements, orders, the settings.
      watch(
        () => [store.ioPortConfigs, store.curtainModeConfigs, store.availableIoPorts, activeIoIndex.value],
        scheduleDraw,
        { deep: true },
      )
    })
  }

  const engine = { stopEngine }

  function startEngine(): void {
    if (running) return
    runningEngines.get(key)?.stopEngine()
    runningEngines.set(key, engine)
    running = true
    store.syncLedCounts()
    resizeCanvas()
    ensureActiveIoIndex()
    drawCurtainCanvas()
    startLedSampling()
    runModeEffect(currentModeValue.value)
    watchWhileRunning()
  }

  /** Stops drawing and sending; the feeds stay acquired for whoever takes over. */
  function stopEngine(): void {
    if (!running) return
    running = false
    if (runningEngines.get(key) === engine) runningEngines.delete(key)
    stopLocalAnimations()
    stopLedSampling()
    scope?.stop()
    scope = null
    draggingIoIndex.value = null
    blink = false
  }

  const controls = useCurtainControls({
    store,
    activeIoIndex,
    draggingIoIndex,
    groupRects,
    currentModeValue,
    availableIoIndexes,
    ensureActiveIoIndex,
    scheduleDraw,
    resetBlink: () => (blink = false),
    emptyBlocks: () => emptyBlockStack(anim),
    getCanvas: opts.getCanvas,
    interactive: opts.interactive,
    notify: opts.notify,
  })

  return {
    startEngine,
    stopEngine,
    runModeEffect,
    startLedSampling,
    stopLedSampling,
    resizeCanvas,
    drawCurtainCanvas,
    scheduleDraw,
    stopLocalAnimations,
    ensureActiveIoIndex,
    sampleOnce,
    isRunning: () => running,
    currentModeValue,
    activeIoIndex,
    draggingIoIndex,
    groupRects,
    availableIoIndexes,
    ...controls,
  }
}

export type CurtainEngine = ReturnType<typeof useCurtainEngine>
