// What the curtain page changes through its engine: the effect's settings,
// the active port's placement and order, the effect and preset cards, and
// dragging the port groups on the canvas.
import { computed, shallowRef, type ComputedRef, type ShallowRef } from 'vue'
import type { FanControllerStore } from '../stores/fanControllerStore'
import {
  CURTAIN_HEIGHT_DEFAULT,
  CURTAIN_SIZE,
  CURTAIN_SPEED_DEFAULT,
  CURTAIN_SPEED_MAX,
  CURTAIN_WH_LEVEL_MAX,
  CURTAIN_WIDTH_DEFAULT,
  FIRST_COLOUR_DEFAULT,
  WIPE_COLOURS,
} from '../logic/curtainEffects'
import { groupAt, snapToGrid, type GroupRect } from '../logic/curtainLayout'
import {
  CURTAIN_BLOCKS,
  CURTAIN_CORNERS,
  CURTAIN_SCREEN,
  CURTAIN_WIPE,
  curtainModeList,
  curtainModeOf,
  type CurtainMode,
} from '../logic/lightingModes'
import { defaultIoPortConfig, type CurtainModeConfig } from '../logic/lightingConfig'

export interface CurtainNotify {
  warning(key: string): void
  success(key: string): void
}

export type CurtainCard =
  | { key: string; kind: 'mode'; value: number; label: string; icon: string }
  | { key: string; kind: 'preset'; id: number; label: string; icon: string }

export interface CurtainControlsContext {
  store: FanControllerStore
  activeIoIndex: ShallowRef<number>
  draggingIoIndex: ShallowRef<number | null>
  groupRects: ShallowRef<GroupRect[]>
  currentModeValue: ComputedRef<number>
  availableIoIndexes: ComputedRef<number[]>
  ensureActiveIoIndex(): void
  scheduleDraw(): void
  resetBlink(): void
  emptyBlocks(): void
  getCanvas(): { width: number } | null
  interactive: boolean
  notify?: CurtainNotify
}

const clampLevel = (v: number, max: number) => Math.min(max, Math.max(1, Math.round(v)))

/** The colours an effect shows: its own, padded with red to what it takes. */
export function paddedColours(list: readonly string[] | undefined, max: number): string[] {
  return [...(list ?? []), ...Array<string>(max).fill(FIRST_COLOUR_DEFAULT)].slice(0, max)
}

/** Settings an effect card fills in when its effect has none yet. */
export function missingSettings(mode: CurtainMode, cfg: CurtainModeConfig): Partial<CurtainModeConfig> {
  const out: Partial<CurtainModeConfig> = {}
  if (mode.showSpeed && cfg.speed === undefined) out.speed = CURTAIN_SPEED_DEFAULT
  if (mode.showWidth && cfg.width === undefined) out.width = CURTAIN_WIDTH_DEFAULT
  if (mode.showHeight && cfg.height === undefined) out.height = CURTAIN_HEIGHT_DEFAULT
  if (mode.showColor && !(cfg.custList && cfg.custList.length > 0)) {
    out.custList =
      mode.value === CURTAIN_WIPE || mode.value === CURTAIN_CORNERS
        ? [...WIPE_COLOURS]
        : paddedColours([], mode.maxCustomColors)
  }
  return out
}

export function useCurtainControls(c: CurtainControlsContext) {
  const { store } = c
  const activePresetId = shallowRef<number | null>(null)
  let dragOffset = { x: 0, y: 0 }

  const mode = () => c.currentModeValue.value
  const currentCurtainMode = computed(() => curtainModeOf(mode()) ?? curtainModeList[0])
  const curtainConfig = computed<CurtainModeConfig>(() => store.curtainModeConfigs[String(mode())] ?? {})
  const selectedIoConfig = computed(() => store.ioPortConfigs[String(c.activeIoIndex.value)] ?? defaultIoPortConfig())
  const update = (fields: Partial<CurtainModeConfig>) => store.updateCurtainModeConfig(mode(), fields)

  const customColorList = computed<string[]>({
    get: () => paddedColours(curtainConfig.value.custList, currentCurtainMode.value.maxCustomColors),
    set: (list) => update({ custList: [...list] }),
  })
  const curtainSpeed = computed<number>({
    get: () => curtainConfig.value.speed ?? CURTAIN_SPEED_DEFAULT,
    set: (v) => {
      const level = clampLevel(v, CURTAIN_SPEED_MAX)
      if (level !== curtainConfig.value.speed) update({ speed: level })
      c.scheduleDraw()
    },
  })
  const curtainWidth = computed<number>({
    get: () => curtainConfig.value.width ?? CURTAIN_WIDTH_DEFAULT,
    set: (v) => {
      update({ width: clampLevel(v, CURTAIN_WH_LEVEL_MAX) })
      c.scheduleDraw()
    },
  })
  const curtainHeight = computed<number>({
    get: () => curtainConfig.value.height ?? CURTAIN_HEIGHT_DEFAULT,
    set: (v) => {
      update({ height: clampLevel(v, CURTAIN_WH_LEVEL_MAX) })
      if (mode() === CURTAIN_BLOCKS) c.emptyBlocks()
      c.scheduleDraw()
    },
  })

  function updateCustomColor(slot: number, colour: string | null | undefined): void {
    if (!colour) return
    const list = customColorList.value
    if (slot < 0 || slot >= list.length || list[slot] === colour) return
    list[slot] = colour
    update({ custList: list })
  }

  function changeActivePort(fields: { placement?: 'vertical' | 'horizontal'; order?: 'forward' | 'reverse' }): void {
    const cfg = store.getIoPortConfig(c.activeIoIndex.value)
    if (Object.entries(fields).some(([k, v]) => cfg[k as 'placement' | 'order'] !== v)) {
      store.updateIoPortConfig(c.activeIoIndex.value, fields)
    }
    c.scheduleDraw()
  }
  const changePlacement = (v: string) => changeActivePort({ placement: v === '0' ? 'vertical' : 'horizontal' })
  const changeOrder = (v: string) => changeActivePort({ order: v === '1' ? 'forward' : 'reverse' })
  function changeScreenMode(v: string): void {
    update({ screenMode: v === '0' ? 'average' : 'fullscreen' })
    if (mode() === CURTAIN_SCREEN) c.scheduleDraw()
  }

  // ---- cards and presets ----

  const modeListWithPresets = computed<CurtainCard[]>(() => [
    ...curtainModeList.map((m) => ({ key: `mode-${m.value}`, kind: 'mode' as const, value: m.value, label: m.label, icon: m.icon })),
    ...store.curtainPresets.map((p) => ({ key: `preset-${p.id}`, kind: 'preset' as const, id: p.id, label: 'config.presetProgram', icon: 'preset' })),
  ])
  const isPresetModeActive = computed(() => activePresetId.value !== null)
  const isSavePresetDisabled = computed(() => activePresetId.value !== null || store.curtainPresets.length >= 2)

  function isModeCardActive(card: CurtainCard): boolean {
    if (card.kind === 'preset') return activePresetId.value === card.id
    return activePresetId.value === null && mode() === card.value
  }
  const getModeIconColor = (card: CurtainCard) =>
    isModeCardActive(card) ? 'var(--hy-active-color)' : 'var(--hy-text-muted)'

  function chooseEffect(value: number): void {
    activePresetId.value = null
    store.setActiveModeList(value, 2)
    const m = curtainModeOf(value)
    if (!m) return
    const fill = missingSettings(m, store.getCurtainModeConfig(value))
    if (Object.keys(fill).length > 0) store.updateCurtainModeConfig(value, fill)
  }

  function onModeCardClick(card: CurtainCard): void {
    if (card.kind === 'mode') {
      chooseEffect(card.value)
      return
    }
    if (!store.applyCurtainPreset(card.id)) return
    activePresetId.value = card.id
    c.ensureActiveIoIndex()
    c.scheduleDraw()
  }

  function saveCurrentPreset(): void {
    const id = store.saveCurtainPreset(activePresetId.value)
    if (id === null) {
      c.notify?.warning('config.presetLimitReached')
      return
    }
    activePresetId.value = id
    c.notify?.success('common.operationSuccess')
  }

  function deletePreset(id: number): void {
    store.deleteCurtainPreset(id)
    if (activePresetId.value === id) chooseEffect(0)
  }

  // ---- dragging ----

  function canvasPoint(e: { clientX: number; clientY: number; currentTarget?: EventTarget | null }) {
    const el = (e.currentTarget ?? c.getCanvas()) as Element | null
    const box = el && 'getBoundingClientRect' in el ? el.getBoundingClientRect() : null
    if (!box || box.width === 0 || box.height === 0) return null
    return {
      x: ((e.clientX - box.left) * CURTAIN_SIZE) / box.width,
      y: ((e.clientY - box.top) * CURTAIN_SIZE) / box.height,
    }
  }

  function onCanvasMouseDown(e: MouseEvent): void {
    if (!c.interactive || activePresetId.value !== null) return
    const p = canvasPoint(e)
    const g = p && groupAt(c.groupRects.value, p.x, p.y)
    if (!p || !g) return
    c.activeIoIndex.value = g.port
    c.draggingIoIndex.value = g.port
    dragOffset = { x: p.x - g.x, y: p.y - g.y }
    c.scheduleDraw()
  }

  function onCanvasMouseMove(e: MouseEvent): void {
    const port = c.draggingIoIndex.value
    if (port === null) return
    const g = c.groupRects.value.find((r) => r.port === port)
    const p = canvasPoint(e)
    if (!g || !p) return
    const pos = snapToGrid(p.x - dragOffset.x, p.y - dragOffset.y, g)
    const cfg = store.getIoPortConfig(port)
    if (cfg.x !== pos.x || cfg.y !== pos.y) store.updateIoPortConfig(port, pos)
    c.scheduleDraw()
  }

  function onCanvasMouseUp(): void {
    if (c.draggingIoIndex.value === null) return
    c.draggingIoIndex.value = null
    c.resetBlink()
    c.scheduleDraw()
  }

  return {
    curtainConfig,
    currentCurtainMode,
    selectedIoConfig,
    activePresetId,
    modeListWithPresets,
    isPresetModeActive,
    isSavePresetDisabled,
    CURTAIN_WH_LEVEL_MAX,
    customColorList,
    curtainSpeed,
    curtainWidth,
    curtainHeight,
    changePlacement,
    changeOrder,
    changeScreenMode,
    updateCustomColor,
    onCanvasMouseDown,
    onCanvasMouseMove,
    onCanvasMouseUp,
    isModeCardActive,
    getModeIconColor,
    onModeCardClick,
    saveCurrentPreset,
    deletePreset,
  }
}
