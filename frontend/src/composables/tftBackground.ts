// The background theme sender's entry points for the shell and the pages; it
// keeps every connected screen on its active theme while its page is closed
// or the window sits in the tray.
import { watch } from 'vue'
import { themeMediaExt } from '../api/themes'
import { insideFramework } from '../bridge/framework'
import { connectedScreensSignature } from '../logic/backgroundDecisions'
import { TftBackgroundSender, type StoredTheme } from '../logic/backgroundSender'
import { createBackgroundService, type ConnectedScreen } from '../logic/backgroundService'
import { cropKey, IDENTITY_CROP, normalizeCrop } from '../logic/crop'
import { pageLocalStorage } from '../logic/pageStorage'
import { loadTftThemeConfig, migrateThemeMediaExt } from '../logic/themeConfig'
import { themeMediaKind } from '../logic/themeFiles'
import { getTftProfile, normalizeTftDeviceKey, tftIsMjpeg, tftThemeProfile } from '../logic/tftDevice'
import { realRefreshTimers, visibleWidgets, widgetValueSignature, type TftWidget, type WidgetHardware } from '../logic/widgets'
import { createBackgroundPainter } from '../media/backgroundPainter'
import { jpegEncoderPool } from '../media/jpeg'
import { useSettingStore } from '../stores/settingStore'
import {
  nativeScreenSize,
  nativeWidgetPatchesChanged,
  pushNativeWidgetPatches,
  setNativeMp4Crop,
  startNativeMp4,
  stopNativeMp4,
  switchNativeMp4,
} from './nativeMp4'
import { hardwareSnapshot } from './useHardware'
import { lastTftResumeAt, setTftSessionHooks } from './useTftSystemEvents'
import { viewportParamsFor, viewportRegistry } from './useViewportSend'
import { useWinusbDevice } from './useWinusbDevice'

const storage = () => pageLocalStorage() ?? undefined

function storedConfig(key: string, productPid: number) {
  return loadTftThemeConfig<TftWidget>(key, tftThemeProfile(productPid), storage())
}

function storedTheme(key: string, productPid: number): StoredTheme {
  const config = storedConfig(key, productPid)
  const active = config.themes.find((t) => t.id === config.activeThemeId)
  return {
    fileName: config.activeFileName,
    rotation: config.rotate,
    crop: active?.crop ? normalizeCrop(active.crop) : { ...IDENTITY_CROP },
    widgets: active?.widgets ?? [],
  }
}

const widgetHardware = (): WidgetHardware => ({
  snapshot: hardwareSnapshot.value,
  selections: useSettingStore().hardwareMetricSelections,
})

function connectedScreens(): ConnectedScreen[] {
  return useWinusbDevice().connectedDevices.value.map((d) => ({
    key: normalizeTftDeviceKey(d.deviceKey),
    productPid: d.deviceInfo.product_id,
  }))
}

function createSender({ key, productPid }: ConnectedScreen): TftBackgroundSender {
  const screen = nativeScreenSize(productPid)
  const params = viewportParamsFor(productPid)
  return new TftBackgroundSender({
    key,
    isClaimed: () => service.isClaimed(key),
    storedTheme: () => storedTheme(key, productPid),
    kindOf: themeMediaKind,
    viewport: {
      holdCount: () => viewportRegistry.holdCount(key),
      acquire: () =>
        viewportRegistry.acquire(key, params ?? { width: screen.width, height: screen.height, imageFormat: 1, rgb888Bgr: false }),
      release: () => viewportRegistry.release(key),
      post: (bytes) => viewportRegistry.postJpeg(key, bytes),
    },
    native: {
      start: (file, rotation) => startNativeMp4(key, productPid, file, rotation, screen.width, screen.height),
      switch: (file, rotation) => switchNativeMp4(key, file, productPid, rotation),
      setCrop: () => setNativeMp4Crop(key, productPid),
      stop: () => stopNativeMp4(key),
      pushWidgets: (force, rotation) => pushNativeWidgetPatches(key, productPid, screen.width, screen.height, rotation, { force }),
      widgetsChanged: () => nativeWidgetPatchesChanged(key, productPid),
    },
    painter: createBackgroundPainter({
      screen,
      jpegScreen: tftIsMjpeg(getTftProfile(productPid)),
      hardware: widgetHardware,
    }),
    widgetSignature: (widgets) => widgetValueSignature(widgets, widgetHardware()),
    timers: realRefreshTimers,
    warn: (text) => console.warn(text),
  })
}

/** What the service watches of the connected screens: when it changes, a reconcile runs. */
function screensSignature(): string {
  return connectedScreensSignature(
    connectedScreens().map(({ key, productPid }) => {
      const t = storedTheme(key, productPid)
      return { key, fileName: t.fileName, rotation: t.rotation, cropKey: cropKey(t.crop), widgets: visibleWidgets(t.widgets) }
    }),
  )
}

const service = createBackgroundService<TftBackgroundSender>({
  normalizeKey: (k) => normalizeTftDeviceKey(k),
  connected: connectedScreens,
  createSender,
  storedFileName: ({ key, productPid }) => storedConfig(key, productPid).activeFileName,
  migrate: async ({ key, productPid }) => {
    if (!insideFramework()) return
    await migrateThemeMediaExt(key, tftThemeProfile(productPid), storage(), themeMediaExt)
  },
  acquireEncoders: () => void jpegEncoderPool.acquire(),
  releaseEncoders: () => jpegEncoderPool.release(),
  watchScreens: (onChange) => watch(screensSignature, onChange),
  watchReadings: (onReading) => watch(hardwareSnapshot, onReading),
  lastWakeAt: lastTftResumeAt,
  timers: realRefreshTimers,
  warn: (text) => console.warn(text),
})

setTftSessionHooks({ resumeAfterSleep: () => service.resumeAfterWake() })

export async function startTftBackgroundService(): Promise<void> {
  service.start()
}

export function stopTftBackgroundService(): void {
  service.stop()
}

export function resumeBackgroundAfterVisible(): void {
  service.resumeAfterVisible()
}

/** An open page takes its screen over; resolves once no background sender feeds it. */
export function claimTftForeground(deviceKey: string): Promise<void> {
  return service.claim(deviceKey)
}

/** The page gives its screen back to the background sender. */
export function releaseTftForeground(deviceKey: string): void {
  service.release(deviceKey)
}

/** The page changed the screen's stored configuration. */
export function applyThemeInBackground(deviceKey: string): void {
  service.applyInBackground(deviceKey)
}
