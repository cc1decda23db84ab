// Hardware monitoring commands.
import { invoke } from '../bridge/ipc'

/** The classified sensor payload, as the back end sends it (normalise before use). */
export function getHardwareSensorData(): Promise<unknown> {
  return invoke<unknown>('get_hardware_sensor_data')
}
