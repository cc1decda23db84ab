// The colour panel on a lighting panel: a palette colour goes into the
// selected colour slot and becomes the current colour; any change of the
// current colour (palette or hue ring) goes into the slot and out.
import { watch } from 'vue'
import type { ControllerSession } from '../stores/fanControllerStore'

/**
 * `writeSlot` stores a colour in the selected slot, answering false when
 * there is no such slot; `send` sends what was written. Answers the palette's
 * pick handler.
 */
export function useSlotColour(
  session: ControllerSession,
  writeSlot: (colour: string) => boolean,
  send: () => void,
): (colour: string) => void {
  watch(
    () => session.currentColor,
    (colour) => {
      if (writeSlot(colour)) send()
    },
  )
  return (colour) => {
    writeSlot(colour)
    session.currentColor = colour
  }
}
