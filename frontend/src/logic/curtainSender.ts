// One sampling's LED colours on their way to the controller: every port's
// chunks in one group write, ports in ascending order, chunks in order. A
// failed chunk drops the rest of its port; each port's failure is reported
// once until it sends again. One call a sampling: each command costs the page
// and the back end far more than the reports it carries.
import { ledColourPackets } from './controllerPackets'
import type { HidGroupWrite } from '../api/devices'

export const BLINK_ON: readonly number[] = [0, 192, 255]

export interface PortColours {
  port: number
  bytes: ArrayLike<number>
}

export interface CurtainSendDeps {
  /** Writes the groups in one call; a failed report skips the rest of its group. */
  sendGroups(groups: number[][][]): Promise<HidGroupWrite[]>
  /** Ports whose failure has been reported and not yet cleared by a success. */
  reported: Set<number>
  report(message: string, error: unknown): void
  /** True once the engine stopped: a sampling not sent yet is dropped. */
  stopped?(): boolean
}

export async function sendPortColours(ports: readonly PortColours[], d: CurtainSendDeps): Promise<void> {
  const sends = [...ports]
    .sort((a, b) => a.port - b.port)
    .map(({ port, bytes }) => ({ port, packets: ledColourPackets(port, bytes) }))
    .filter((s) => s.packets.length > 0)
  if (sends.length === 0 || d.stopped?.()) return
  let results: readonly HidGroupWrite[] = []
  // A call that failed as a whole failed every port at its first chunk.
  let callError: unknown = 'no answer for this port'
  try {
    results = await d.sendGroups(sends.map((s) => s.packets))
  } catch (e) {
    callError = e
  }
  sends.forEach(({ port, packets }, k) => {
    const r = results[k]
    const written = r?.written ?? 0
    const error = r ? r.error : callError
    if (written > 0) d.reported.delete(port)
    if (error === null || d.reported.has(port)) return
    d.reported.add(port)
    const where = packets.length === 1 ? '单包发送失败:' : `分包[${written}/${packets.length}]发送失败:`
    d.report(`IO口${port + 1}${where}`, error)
  })
}

/** A dragged group's colours: all cyan (on) or all black (off). */
export function blinkColours(count: number, on: boolean): Uint8Array {
  const bytes = new Uint8Array(count * 3)
  if (on) for (let i = 0; i < count; i++) bytes.set(BLINK_ON, 3 * i)
  return bytes
}
