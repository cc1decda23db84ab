// Native clip playback: the back end plays an MP4 theme itself (decode, crop,
// turn, send) and lays the widget patches the front end draws over it. Shared
// by the open screen page and the background sender.
import {
  setNativeMp4CropSend,
  setNativeMp4WidgetPatches,
  startNativeMp4Send,
  stopNativeMp4Send,
  switchNativeMp4Send,
} from '../api/tft'
import { IDENTITY_CROP, normalizeCrop, type ThemeCrop } from '../logic/crop'
import { pageLocalStorage } from '../logic/pageStorage'
import { tftScreenSize } from '../logic/productCatalogue'
import { loadTftThemeConfig } from '../logic/themeConfig'
import {
  getTftProfile,
  normalizeTftDeviceKey,
  tftImageFormat,
  tftNativeMp4Fps,
  tftRgb888Bgr,
  tftThemeProfile,
} from '../logic/tftDevice'
import { buildWidgetPatches } from '../logic/widgetDraw'
import { createNativeWidgetPush, type TftWidget } from '../logic/widgets'
import { prepareMp4PlaybackPath } from '../media/themeMedia'
import { useSettingStore } from '../stores/settingStore'
import { useHardware } from './useHardware'

/** The screen size native playback is started with: the catalogue's, 480 x 480 when unknown. */
export function nativeScreenSize(productPid: number): { width: number; height: number } {
  return tftScreenSize(productPid) ?? { width: 480, height: 480 }
}

/** The device's active theme as stored (not as a page may be showing it). */
function storedActiveTheme(deviceKey: string, productPid: number) {
  const config = loadTftThemeConfig<TftWidget>(deviceKey, tftThemeProfile(productPid), pageLocalStorage() ?? undefined)
  return config.themes.find((t) => t.id === config.activeThemeId) ?? null
}

/** The stored crop of the active theme, always whole (the identity when it has none). */
export function storedNativeCrop(deviceKey: string, productPid: number): ThemeCrop {
  const crop = storedActiveTheme(deviceKey, productPid)?.crop
  return crop ? normalizeCrop(crop) : { ...IDENTITY_CROP }
}

export async function startNativeMp4(
  deviceKey: string,
  productPid: number,
  fileName: string,
  rotation: number,
  width: number,
  height: number,
): Promise<void> {
  const key = normalizeTftDeviceKey(deviceKey)
  const file = fileName.trim()
  if (key === '' || file === '') return
  const playbackPath = await prepareMp4PlaybackPath(file, productPid, { width, height })
  const profile = getTftProfile(productPid)
  await startNativeMp4Send({
    serialNumber: key,
    fileName: file,
    paintRotate: rotation,
    fps: tftNativeMp4Fps(profile),
    width,
    height,
    imageFormat: tftImageFormat(profile),
    rgb888Bgr: tftRgb888Bgr(profile),
    crop: storedNativeCrop(key, productPid),
    playbackPath,
  })
}

export async function switchNativeMp4(deviceKey: string, fileName: string, productPid: number, rotation: number): Promise<void> {
  const key = normalizeTftDeviceKey(deviceKey)
  const file = fileName.trim()
  if (key === '' || file === '') return
  const playbackPath = await prepareMp4PlaybackPath(file, productPid, nativeScreenSize(productPid))
  await switchNativeMp4Send({
    serialNumber: key,
    fileName: file,
    paintRotate: rotation,
    crop: storedNativeCrop(key, productPid),
    playbackPath,
  })
}

export async function setNativeMp4Crop(deviceKey: string, productPid: number): Promise<void> {
  const key = normalizeTftDeviceKey(deviceKey)
  if (key === '') return
  await setNativeMp4CropSend(key, storedNativeCrop(key, productPid))
}

const widgetPush = createNativeWidgetPush({
  normalizeKey: normalizeTftDeviceKey,
  widgetsOf: (key, productPid) => storedActiveTheme(key, productPid)?.widgets ?? [],
  hardware: () => ({
    snapshot: useHardware().hardwareSnapshot.value,
    selections: useSettingStore().hardwareMetricSelections,
  }),
  buildPatches: (size, rotation, widgets, hw, now) => buildWidgetPatches(size, rotation, widgets, hw, { now }),
  send: async (key, patches) => {
    await setNativeMp4WidgetPatches(key, patches)
  },
})

/** Sends the widget patches of the device's active theme unless they show what was last sent (`force` sends anyway). */
export const pushNativeWidgetPatches = (
  deviceKey: string,
  productPid: number,
  width: number,
  height: number,
  rotation: number,
  opts?: { force?: boolean },
) => widgetPush.push(deviceKey, productPid, width, height, rotation, opts)

/** Would the next patch push send anything new? */
export const nativeWidgetPatchesChanged = (deviceKey: string, productPid: number) => widgetPush.changed(deviceKey, productPid)

export async function stopNativeMp4(deviceKey: string): Promise<void> {
  const key = normalizeTftDeviceKey(deviceKey)
  if (key === '') return
  widgetPush.forget(key)
  await stopNativeMp4Send(key)
}
