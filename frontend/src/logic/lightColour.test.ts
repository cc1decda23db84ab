import { describe, expect, it } from 'vitest'
import { colourBytes, hexToHue, hslBytes, hueToHex, normaliseHex, pointerHue } from './lightColour'

describe('lighting colours', () => {
  it.each([
    ['#FF8000', [255, 128, 0]],
    ['#0f0', [0, 255, 0]],
    ['rgb(1, 2, 3)', [1, 2, 3]],
    ['white', [255, 255, 255]],
    ['', [0, 0, 0]],
    ['not a colour', [0, 0, 0]],
    [undefined, [0, 0, 0]],
  ])('%s as bytes', (css, rgb) => {
    expect(colourBytes(css)).toEqual(rgb)
  })

  it.each([
    ['top', 0, -100, 0],
    ['right', 100, 0, 90],
    ['bottom', 0, 100, 180],
    ['left', -100, 0, 270],
    ['just left of the top', -1, -100, 359],
  ])('the hue ring: pointer at the %s is hue %d', (_name, dx, dy, hue) => {
    expect(pointerHue(dx, dy)).toBe(hue)
  })

  it('hues go round red, yellow, green, cyan, blue, magenta; a colour opens the ring at its hue', () => {
    expect([0, 60, 120, 180, 240, 300, 360].map(hueToHex)).toEqual([
      '#ff0000',
      '#ffff00',
      '#00ff00',
      '#00ffff',
      '#0000ff',
      '#ff00ff',
      '#ff0000',
    ])
    expect(hexToHue('#00ffff')).toBe(180)
    expect(hexToHue('#808080')).toBe(0)
    expect(normaliseHex('RGB(255, 0, 0)')).toBe('#ff0000')
    expect(normaliseHex('bogus')).toBeNull()
  })

  it('HSL as bytes', () => {
    expect(hslBytes(200, 90, 35)).toEqual([9, 116, 170])
    expect(hslBytes(40, 90, 75)).toEqual([249, 210, 134])
  })
})
