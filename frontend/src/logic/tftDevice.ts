// TFT screens: per-product profiles, device keys, the brightness packet and
// the rotation steps. Everything the screen list, the device panel and the
// frame road agree on.
import type { WinUsbDeviceInfo } from '../api/devices'
import { DEFAULT_THEME_WIDGETS_3064 } from './defaultThemes'
import { findProduct, toHex4 } from './productCatalogue'
import type { Rotation, ThemeProfile } from './themeConfig'
import { normalizeWidgetList, type TftWidget } from './widgets'

export type TftPixelFormat = 'rgb565' | 'rgb888' | 'mjpeg'
export type TftRotation = Rotation

export interface TftDefaultTheme {
  id: string
  fileName: string
  name?: string
  widgets?: readonly unknown[]
}

export interface TftDeviceProfile {
  productPid: number
  defaultThemes: readonly TftDefaultTheme[]
  defaultRotate: TftRotation
  pixelFormat?: TftPixelFormat
  rgb888ByteOrder?: 'rgb' | 'bgr'
  nativeMp4MaxFps?: number
  previewLandscape?: boolean
  allowedRotates?: readonly TftRotation[]
}

export const ALL_ROTATIONS: readonly TftRotation[] = [0, 90, 180, 270]
export const TFT_PID_640X480 = 0x3064
export const TFT_PID_480X800 = 0x3070
export const TFT_PID_B_640X480 = 0x4010

export const TFT_PROFILES: readonly TftDeviceProfile[] = [
  {
    productPid: TFT_PID_640X480,
    defaultThemes: [
      { id: 'theme-1', fileName: '640x480px01.mp4', name: '幻涌' },
      { id: 'theme-2', fileName: '640x480px02.mp4', name: '光速穿梭' },
      { id: 'theme-3', fileName: '640x480px03.mp4', name: '立方跃迁' },
      { id: 'theme-4', fileName: '640x480px04.mp4', name: '深海幻梦' },
      { id: 'theme-5', fileName: '640x480px05.mp4', name: '星涡' },
    ].map((t) => ({ ...t, widgets: DEFAULT_THEME_WIDGETS_3064[t.fileName] })),
    defaultRotate: 0,
    pixelFormat: 'rgb888',
    rgb888ByteOrder: 'bgr',
    nativeMp4MaxFps: 20,
  },
  {
    productPid: TFT_PID_480X800,
    defaultThemes: [
      { id: 'theme-1', fileName: '480x800px01.mp4' },
      { id: 'theme-2', fileName: '480x800px02.mp4' },
    ],
    defaultRotate: 0,
    pixelFormat: 'rgb888',
    rgb888ByteOrder: 'bgr',
    nativeMp4MaxFps: 15,
  },
  {
    productPid: TFT_PID_B_640X480,
    defaultThemes: [
      { id: 'theme-1', fileName: '640x480px01.mp4' },
      { id: 'theme-2', fileName: '640x480px02.mp4' },
    ],
    defaultRotate: 0,
    pixelFormat: 'mjpeg',
    nativeMp4MaxFps: 60,
  },
]

/** The profile of a product; an unknown or missing id gets the first screen's. */
export function getTftProfile(productPid: number | undefined): TftDeviceProfile {
  return TFT_PROFILES.find((p) => p.productPid === productPid) ?? TFT_PROFILES[0]
}

/** The `imageFormat` argument of the TFT commands: 3 JPEG, 2 RGB888, 1 RGB565. */
export function tftImageFormat(p: TftDeviceProfile): 1 | 2 | 3 {
  if (p.pixelFormat === 'mjpeg') return 3
  if (p.pixelFormat === 'rgb888') return 2
  return 1
}

export const tftRgb888Bgr = (p: TftDeviceProfile): boolean => (p.rgb888ByteOrder ?? 'rgb') === 'bgr'
export const tftIsMjpeg = (p: TftDeviceProfile): boolean => p.pixelFormat === 'mjpeg'
export const tftAllowedRotates = (p: TftDeviceProfile): readonly TftRotation[] => p.allowedRotates ?? ALL_ROTATIONS
export const tftPreviewLandscape = (p: TftDeviceProfile): boolean => p.previewLandscape ?? false

export function tftNativeMp4Fps(p: TftDeviceProfile): number {
  const fps = Math.round(p.nativeMp4MaxFps ?? 30)
  if (!Number.isFinite(fps)) return 30
  return Math.min(60, Math.max(1, fps))
}

export function tftFirstDefaultThemeFile(p: TftDeviceProfile): string {
  return p.defaultThemes[0]?.fileName ?? '640x480px01.mp4'
}

/** Degrees per press of a rotation button. */
export function tftRotationStep(p: TftDeviceProfile): 90 | 180 {
  return tftAllowedRotates(p).length <= 2 ? 180 : 90
}

/** What the stored theme configuration needs of a screen's product. */
export function tftThemeProfile(productPid: number | undefined): ThemeProfile<TftWidget> {
  const p = getTftProfile(productPid)
  return {
    defaultThemes: p.defaultThemes,
    defaultRotate: p.defaultRotate,
    allowedRotates: tftAllowedRotates(p),
    normalizeWidgets: normalizeWidgetList,
  }
}

const mod360 = (n: number) => ((n % 360) + 360) % 360

/** The rotation after one press: +1 clockwise, -1 counter-clockwise. */
export function nextTftRotation(current: number, direction: 1 | -1, p: TftDeviceProfile): TftRotation {
  const allowed = tftAllowedRotates(p)
  let next = mod360(current + direction * tftRotationStep(p))
  for (let i = 0; i < 4 && !allowed.includes(next as TftRotation); i++) next = mod360(next + direction * 90)
  if (allowed.includes(next as TftRotation)) return next as TftRotation
  if (allowed.includes(current as TftRotation)) return current as TftRotation
  return allowed[0] ?? 0
}

// ---- device keys ----

/**
 * The front end's name of a WinUSB device: path segments split on "/" and
 * "\", each cut before "&MI_" (an interface of a composite device), empty
 * ones dropped, joined with "\".
 */
export function normalizeTftDeviceKey(text: string | null | undefined): string {
  return String(text ?? '')
    .split(/[/\\]/)
    .map((seg) => {
      const at = seg.toUpperCase().indexOf('&MI_')
      return at >= 0 ? seg.slice(0, at) : seg
    })
    .filter((seg) => seg !== '')
    .join('\\')
    .trim()
}

export function getWinUsbDeviceKey(row: Pick<WinUsbDeviceInfo, 'device_path'>): string {
  return normalizeTftDeviceKey(row.device_path)
}

/**
 * The screens of a WinUSB listing, once each by key, with their paths in the
 * key's form; rows of products that are not WinUSB catalogue screens go.
 */
export function filterWinUsbScan(rows: readonly WinUsbDeviceInfo[] | null | undefined): WinUsbDeviceInfo[] {
  const seen = new Set<string>()
  const kept: WinUsbDeviceInfo[] = []
  for (const row of rows ?? []) {
    const key = getWinUsbDeviceKey(row)
    if (key === '' || seen.has(key)) continue
    seen.add(key)
    if (findProduct(row.vendor_id, row.product_id)?.protocol !== 'USB-WinUSB') continue
    kept.push({ ...row, device_path: key })
  }
  return kept
}

export function formatWinUsbDeviceInfo(row: WinUsbDeviceInfo): string {
  const name = row.product_string || row.manufacturer_string || '未知设备'
  return `${name} [VID:${toHex4(row.vendor_id)}, PID:${toHex4(row.product_id)}, Key:${getWinUsbDeviceKey(row)}]`
}

// ---- brightness ----

export const DEVICE_CONTROL_MAGIC = 0xa1c0c0d0
export const TFT_CMD_BRIGHTNESS = 5
export const TFT_BRIGHTNESS_MIN = 5
export const TFT_BRIGHTNESS_MAX = 100

function u32le(n: number): number[] {
  return [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff]
}

/** 16 bytes, four little-endian u32: magic, command 5, brightness (0..100), 0. */
export function buildTftBrightnessPacket(brightness: number): number[] {
  const n = Math.round(brightness)
  const level = Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0
  return [...u32le(DEVICE_CONTROL_MAGIC), ...u32le(TFT_CMD_BRIGHTNESS), ...u32le(level), ...u32le(0)]
}
