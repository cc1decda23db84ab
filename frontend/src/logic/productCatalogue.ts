// The devices the front end supports. A row is matched on vendor id and
// product id together, so an unrelated device that happens to share a product
// id is never claimed.
export type ProductProtocol = 'USB-HID' | 'USB-WinUSB'
export type ProductSector = 'digital-display' | 'custom-screen'

export interface ProductRow {
  id: number
  name: string
  manufacturer: string
  vid: number
  pid: number
  src: string
  protocol: ProductProtocol
  icon: string
  sector: ProductSector
  routeComponent: string
  screenWidth?: number
  screenHeight?: number
}

export const PRODUCT_CATALOGUE: readonly ProductRow[] = [
  { id: 20250826, name: 'Digital Display A', manufacturer: '', vid: 0xf799, pid: 0x4707, src: '/images/digitalDisplayA.svg', protocol: 'USB-HID', icon: 'digital_Display', sector: 'digital-display', routeComponent: '0x4707' },
  { id: 20251015, name: 'Digital Display B', manufacturer: '', vid: 0xf799, pid: 0x4710, src: '/images/digitalDisplayB.svg', protocol: 'USB-HID', icon: 'digital_Display', sector: 'digital-display', routeComponent: '0x4710' },
  { id: 20251114, name: 'Lighting Controller', manufacturer: '', vid: 0xf799, pid: 0x470a, src: '/images/lightingController.svg', protocol: 'USB-HID', icon: 'controller', sector: 'digital-display', routeComponent: '0x470a' },
  { id: 20260714, name: 'Digital Display C', manufacturer: '', vid: 0xf799, pid: 0x4712, src: '/images/defaultProduct.png', protocol: 'USB-HID', icon: 'digital_Display', sector: 'digital-display', routeComponent: '0x4712' },
  { id: 20260728, name: 'TFT Screen T1', manufacturer: '', vid: 0x33c3, pid: 0x3064, src: '/images/tftScreenT1.svg', protocol: 'USB-WinUSB', icon: 'tft', sector: 'custom-screen', routeComponent: '0x3064', screenWidth: 640, screenHeight: 480 },
  { id: 20261030, name: 'TFT Screen T2', manufacturer: '', vid: 0x33c3, pid: 0x3070, src: '/images/defaultProduct.png', protocol: 'USB-WinUSB', icon: 'tft', sector: 'custom-screen', routeComponent: '0x3070', screenWidth: 480, screenHeight: 800 },
  { id: 20261109, name: 'TFT Screen T3', manufacturer: '', vid: 0x5ad2, pid: 0x4010, src: '/images/tftScreenT3.svg', protocol: 'USB-WinUSB', icon: 'tft', sector: 'custom-screen', routeComponent: '0x4010', screenWidth: 640, screenHeight: 480 },
]

export function findProduct(vendorId: number, productId: number): ProductRow | undefined {
  return PRODUCT_CATALOGUE.find((p) => p.vid === vendorId && p.pid === productId)
}

export function listBySector(sector: ProductSector): ProductRow[] {
  return PRODUCT_CATALOGUE.filter((p) => p.sector === sector)
}

export function getTftScreenSize(vendorId: number, productId: number): { width: number; height: number } | undefined {
  const p = findProduct(vendorId, productId)
  if (!p || p.sector !== 'custom-screen' || p.protocol !== 'USB-WinUSB') return undefined
  if (!p.screenWidth || !p.screenHeight) return undefined
  return { width: p.screenWidth, height: p.screenHeight }
}

/** "0x" and at least four upper-case hexadecimal digits. */
export function toHex4(n: number): string {
  return `0x${n.toString(16).toUpperCase().padStart(4, '0')}`
}

/** A row whose product is a TFT screen driven over WinUSB. */
export function isTftScreenProduct(row: ProductRow | undefined): row is ProductRow {
  return row !== undefined && row.sector === 'custom-screen' && row.protocol === 'USB-WinUSB'
}

/** What a device list calls a device: its catalogue name, or "devices" for a product we do not know. */
export function productDisplayName(vendorId: number, productId: number): string {
  return findProduct(vendorId, productId)?.name.trim() || 'devices'
}

/**
 * Names that occur more than once get " 1", " 2", … by their position among
 * the entries of that name, so two displays of one model can be told apart.
 */
export function numberDuplicateNames(names: readonly string[]): string[] {
  const counts = new Map<string, number>()
  for (const n of names) counts.set(n, (counts.get(n) ?? 0) + 1)
  const seen = new Map<string, number>()
  return names.map((n) => {
    if ((counts.get(n) ?? 0) < 2) return n
    const k = (seen.get(n) ?? 0) + 1
    seen.set(n, k)
    return `${n} ${k}`
  })
}

/** The file name a picture path names: its last segment, "/" or "\" separated. */
export function pictureFileName(src: string): string {
  const parts = src.split(/[/\\]/)
  return (parts[parts.length - 1] ?? '').trim()
}

/** "PID: 0x4707": how the device pages show a product id. */
export function pidLabel(productId: number): string {
  return `PID: ${toHex4(productId)}`
}

/** The TFT screen with this product id; the screens' product ids are unique in the catalogue. */
export function findTftScreenProduct(productId: number): ProductRow | undefined {
  return PRODUCT_CATALOGUE.find((p) => p.pid === productId && isTftScreenProduct(p))
}

/** The size of a TFT screen product, by product id. */
export function tftScreenSize(productId: number): { width: number; height: number } | undefined {
  const p = findTftScreenProduct(productId)
  return p?.screenWidth && p.screenHeight ? { width: p.screenWidth, height: p.screenHeight } : undefined
}
