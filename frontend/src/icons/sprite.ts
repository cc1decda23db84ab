// The icon sprite: one hidden SVG holding a symbol per icon, referenced by
// SvgIcon through <use href="#icon-NAME">.
import symbols from 'virtual:zl-icons'

export const SPRITE_ID = '__svg__icons__dom__'
export const ICON_NAMES: readonly string[] = Object.keys(symbols)

export function hasIcon(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(symbols, name)
}

/** Adds the sprite to the body once; later calls do nothing. */
export function installIconSprite(doc: Document = document): void {
  if (doc.getElementById(SPRITE_ID)) return
  const svg = doc.createElementNS('http://www.w3.org/2000/svg', 'svg')
  svg.id = SPRITE_ID
  svg.setAttribute('aria-hidden', 'true')
  svg.setAttribute('style', 'position:absolute;width:0;height:0;overflow:hidden')
  svg.innerHTML = Object.values(symbols).join('')
  doc.body.insertBefore(svg, doc.body.lastChild)
}
