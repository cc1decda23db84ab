import { describe, expect, it } from 'vitest'
import {
  findProduct,
  getTftScreenSize,
  listBySector,
  numberDuplicateNames,
  pictureFileName,
  pidLabel,
  productDisplayName,
} from './productCatalogue'

describe('product catalogue', () => {
  it('matches vendor and product id together', () => {
    expect(findProduct(0xf799, 0x4707)?.id).toBe(20250826)
    expect(findProduct(0x5ad2, 0x4010)?.id).toBe(20261109)
    // Another maker's device that happens to share a product id is not ours.
    expect(findProduct(0x1234, 0x4707)).toBeUndefined()
    expect(findProduct(0x33c3, 0x4010)).toBeUndefined()
  })

  it('lists by sector and knows screen sizes only for WinUSB screens', () => {
    expect(listBySector('digital-display').map((p) => p.pid)).toEqual([0x4707, 0x4710, 0x470a, 0x4712])
    expect(listBySector('custom-screen').map((p) => p.pid)).toEqual([0x3064, 0x3070, 0x4010])
    expect(getTftScreenSize(0x33c3, 0x3070)).toEqual({ width: 480, height: 800 })
    expect(getTftScreenSize(0xf799, 0x4707)).toBeUndefined()
  })

  it.each([
    [['A', 'B'], ['A', 'B']],
    [['A', 'A'], ['A 1', 'A 2']],
    [['A', 'B', 'A', 'A'], ['A 1', 'B', 'A 2', 'A 3']],
    [[], []],
  ])('numbers duplicate names %j', (names, shown) => {
    expect(numberDuplicateNames(names)).toEqual(shown)
  })

  it('names unknown products "devices" and writes product ids as PID: 0x%04X', () => {
    expect(productDisplayName(0xf799, 0x4710)).toBe('Digital Display B')
    expect(productDisplayName(0xf799, 0x9999)).toBe('devices')
    expect(pidLabel(0x470a)).toBe('PID: 0x470A')
    expect(pidLabel(0x12)).toBe('PID: 0x0012')
  })

  it.each([
    ['/images/tftScreenT1.svg', 'tftScreenT1.svg'],
    ['C:\\pics\\ defaultProduct.png ', 'defaultProduct.png'],
    ['plain.png', 'plain.png'],
    ['/images/', ''],
  ])('picture %s is the file %s', (src, name) => {
    expect(pictureFileName(src)).toBe(name)
  })
})
