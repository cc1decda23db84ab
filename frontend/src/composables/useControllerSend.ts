// How the controller's panels write: every command through the HID manager,
// failures ignored (the page does not report them); dragged controls paced
// to one packet per 30 ms each, the latest value winning.
import { onBeforeUnmount } from 'vue'
import { useHidDevice } from './useHidDevice'
import { createCoalescedSender } from '../logic/coalescedSend'

export function useControllerSend(serialNumber: () => string) {
  const { sendCommand } = useHidDevice()
  const send = (packet: ArrayLike<number>) => sendCommand(serialNumber(), packet).catch(() => undefined)
  const paced = createCoalescedSender((p) => sendCommand(serialNumber(), p))
  // A value still waiting goes out when the panel closes.
  onBeforeUnmount(() => paced.flush())
  return {
    send,
    /** A slider or colour change of `control`: `build` makes the packet when its turn comes. */
    pace: (control: string, build: () => ArrayLike<number> | null) => paced.request(control, build),
  }
}
