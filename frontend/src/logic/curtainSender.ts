// One sampling's LED colours on their way to the controller: port by port in
// ascending order, chunk by chunk, each awaited. A failed chunk drops the rest
// of its port; each port's failure is reported once until it sends again.
import { ledColourPackets } from './controllerPackets'

export const BLINK_ON: readonly number[] = [0, 192, 255]

export interface PortColours {
  port: number
  bytes: ArrayLike<number>
}

export interface CurtainSendDeps {
  send(packet: number[]): Promise<unknown>
  /** Ports whose failure has been reported and not yet cleared by a success. */
  reported: Set<number>
  report(message: string, error: unknown): void
  /** True once the engine stopped: what is left of the sampling is dropped. */
  stopped?(): boolean
}

export async function sendPortColours(ports: readonly PortColours[], d: CurtainSendDeps): Promise<void> {
  const sorted = [...ports].sort((a, b) => a.port - b.port)
  for (const { port, bytes } of sorted) {
    const packets = ledColourPackets(port, bytes)
    for (let i = 0; i < packets.length; i++) {
      if (d.stopped?.()) return
      try {
        await d.send(packets[i])
        d.reported.delete(port)
      } catch (e) {
        if (!d.reported.has(port)) {
          d.reported.add(port)
          const where = packets.length === 1 ? '单包发送失败:' : `分包[${i}/${packets.length}]发送失败:`
          d.report(`IO口${port + 1}${where}`, e)
        }
        break
      }
    }
  }
}

/** A dragged group's colours: all cyan (on) or all black (off). */
export function blinkColours(count: number, on: boolean): Uint8Array {
  const bytes = new Uint8Array(count * 3)
  if (on) for (let i = 0; i < count; i++) bytes.set(BLINK_ON, 3 * i)
  return bytes
}
