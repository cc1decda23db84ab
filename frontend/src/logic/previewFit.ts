// The preview's display size: the screen's aspect fitted into the space
// given, rounded down, never below 1 x 1.
import type { Size } from './crop'

export function fitPreview(screen: Size, available: Size): Size {
  const aw = Math.max(1, Math.floor(available.width))
  const ah = Math.max(1, Math.floor(available.height))
  const k = Math.min(aw / screen.width, ah / screen.height)
  return {
    width: Math.max(1, Math.floor(screen.width * k)),
    height: Math.max(1, Math.floor(screen.height * k)),
  }
}
