// HID displays: the sensor packets each connected display gets after a poll.
import type { MetricValues } from '../logic/hardwareData'

export async function sendHidSensorPackets(_values: MetricValues): Promise<void> {}
