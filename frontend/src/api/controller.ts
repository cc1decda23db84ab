// The lighting controller's own read: its port report, with the LED count of
// each port. Its commands are built in logic/controllerPackets.ts and written
// through the HID manager.
import { readHidDevice } from './devices'
import { parsePortReport, PORT_REPORT_SIZE, PORT_REPORT_TIMEOUT_MS } from '../logic/controllerPackets'

/** LED counts of ports 1 to 10, or null when the report was too short; a failed read rejects. */
export async function readPortReport(serialNumber: string): Promise<number[] | null> {
  return parsePortReport(await readHidDevice(serialNumber, PORT_REPORT_SIZE, PORT_REPORT_TIMEOUT_MS))
}
