// The controller lighting service: keeps the first connected controller
// showing the configuration without its page. It sends the base or custom
// configuration once per connection, and runs a curtain engine in the
// background while the curtain is wanted and the curtain page is not open;
// the page claims the controller while it runs its own engine.
import { computed, shallowRef, watch, type WatchStopHandle } from 'vue'
import { useHidDevice, type HidManager } from './useHidDevice'
import { colourFeeds } from './useColourFeeds'
import { curtainAnimation, useCurtainEngine, type CurtainCanvas, type CurtainEngine } from './useCurtainEngine'
import { applyPanelToController, useFanControllerStore, type FanControllerStore } from '../stores/fanControllerStore'
import { HID_PID_CONTROLLER } from '../logic/hidPackets'
import { CURTAIN_SIZE } from '../logic/curtainEffects'
import { CURTAIN_MUSIC, CURTAIN_SCREEN } from '../logic/lightingModes'
import type { ColourFeeds } from '../logic/colourFeeds'
import { isCurtainWanted } from '../logic/lightingConfig'
import { createSerialRunner } from '../logic/serialRunner'

export const CONTROLLER_LIGHTING_INTERVAL_MS = 2000

export interface ControllerLightingDeps {
  hid(): Pick<HidManager, 'connectedDevices' | 'sendCommand'>
  store(): FanControllerStore
  feeds: ColourFeeds
  makeEngine(key: string, getCanvas: () => CurtainCanvas | null): Pick<CurtainEngine, 'startEngine' | 'stopEngine'>
  makeCanvas(): CurtainCanvas | null
  /** The effect the curtain engines run now. */
  runningEffect(): number | null
}

function offscreenCanvas(): CurtainCanvas | null {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(CURTAIN_SIZE, CURTAIN_SIZE)
  if (typeof document === 'undefined') return null
  return Object.assign(document.createElement('canvas'), { width: CURTAIN_SIZE, height: CURTAIN_SIZE })
}

const defaultDeps: ControllerLightingDeps = {
  hid: useHidDevice,
  store: useFanControllerStore,
  feeds: colourFeeds,
  makeEngine: (key, getCanvas) => useCurtainEngine({ serialNumber: key, getCanvas, interactive: false }),
  makeCanvas: offscreenCanvas,
  runningEffect: () => curtainAnimation.running,
}

export function createControllerLighting(deps: ControllerLightingDeps = defaultDeps) {
  let started = false
  const claims = shallowRef<ReadonlySet<string>>(new Set())
  let background: { key: string; engine: Pick<CurtainEngine, 'startEngine' | 'stopEngine'> } | null = null
  let canvas: CurtainCanvas | null = null
  const applied = new Set<string>()
  let stopWatch: WatchStopHandle | null = null
  let timer: ReturnType<typeof setInterval> | null = null

  const controllerKey = () =>
    deps.hid().connectedDevices.value.find((d) => d.deviceInfo.product_id === HID_PID_CONTROLLER)?.deviceKey ?? null

  function stopBackground(release: boolean): void {
    if (!background) return
    background.engine.stopEngine()
    background = null
    if (!release) return
    const effect = deps.runningEffect()
    if (effect === CURTAIN_MUSIC) deps.feeds.releaseAudioFeed()
    if (effect === CURTAIN_SCREEN) deps.feeds.releaseScreenFeed()
  }

  async function evaluateOnce(): Promise<void> {
    const s = deps.store()
    const key = controllerKey()
    if (key === null) applied.clear()
    else if (!s.externalSignalConfig.lighting && s.activePanelName !== 'curtain' && !applied.has(key)) {
      applied.add(key)
      try {
        await applyPanelToController(s, s.activePanelName, (p) => deps.hid().sendCommand(key, p))
      } catch {
        // Sent again at the next evaluation.
        applied.delete(key)
      }
      if (!started) return
    }
    if (background) {
      if (key === null || !isCurtainWanted(s)) stopBackground(true)
      else if (claims.value.size > 0 || background.key !== key) stopBackground(false)
    }
    if (key !== null && isCurtainWanted(s) && claims.value.size === 0 && !background) {
      canvas ??= deps.makeCanvas()
      background = { key, engine: deps.makeEngine(key, () => canvas) }
      background.engine.startEngine()
    }
  }

  /**
   * Evaluations never overlap; one asked for while another runs is made once
   * more after it, and the caller waits for that.
   */
  const evaluate = createSerialRunner(evaluateOnce, { more: () => started })

  function startControllerLighting(): void {
    if (started) return
    started = true
    const s = deps.store()
    const signature = computed(() =>
      JSON.stringify([
        controllerKey(),
        s.activePanelName,
        s.activeModeList,
        s.externalSignalConfig.lighting,
        s.curtainModeConfigs,
        s.curtainPresets,
        s.ioPortConfigs,
        s.availableIoPorts,
        [...claims.value],
      ]),
    )
    stopWatch = watch(signature, () => void evaluate(), { immediate: true })
    timer = setInterval(() => void evaluate(), CONTROLLER_LIGHTING_INTERVAL_MS)
  }

  function stopControllerLighting(): void {
    if (!started) return
    started = false
    stopWatch?.()
    stopWatch = null
    if (timer !== null) clearInterval(timer)
    timer = null
    stopBackground(false)
    canvas = null
    claims.value = new Set()
    applied.clear()
    void deps.feeds.releaseAllFeeds()
  }

  function claimCurtainForeground(key: string): void {
    const k = key.trim()
    if (k === '') return
    claims.value = new Set([...claims.value, k])
    stopBackground(false)
  }

  async function releaseCurtainForeground(key: string): Promise<void> {
    const k = key.trim()
    if (k === '') return
    const next = new Set(claims.value)
    next.delete(k)
    claims.value = next
    if (started) await evaluate()
  }

  return {
    startControllerLighting,
    stopControllerLighting,
    claimCurtainForeground,
    releaseCurtainForeground,
    /** For tests: the key the background engine serves, or null. */
    backgroundKey: () => background?.key ?? null,
    hasCanvas: () => canvas !== null,
  }
}

const service = createControllerLighting()

export const { startControllerLighting, stopControllerLighting, claimCurtainForeground, releaseCurtainForeground } =
  service
