// Readings that move every second, for the idle bench: writes the sensor
// fixture <from> to <to> at once and again every second with each finite
// value moved a little (a random step of up to 5 % of itself plus 1, kept
// at 0 or above, and at 100 or below for a unit of %). The stand-in sensor
// library reads a fixture again whenever its file changes; each copy is
// written beside <to> and renamed over it, so the library never reads half
// of one. Runs until it is stopped.
//   node bench/support/moving_sensors.mjs <from> <to>
import { readFileSync, renameSync, writeFileSync } from 'node:fs';

const [from, to] = process.argv.slice(2);
if (!from || !to) {
  console.error('usage: moving_sensors.mjs <fixture.json> <moving copy.json>');
  process.exit(2);
}
const fixture = JSON.parse(readFileSync(from, 'utf8'));

const move = (reading) => {
  if (typeof reading.value !== 'number' || !Number.isFinite(reading.value)) return;
  const step = (Math.abs(reading.value) * 0.05 + 1) * (Math.random() * 2 - 1);
  let v = Math.max(0, reading.value + step);
  if (reading.unit === '%') v = Math.min(100, v);
  reading.value = Math.round(v * 10) / 10;
};

const write = () => {
  writeFileSync(`${to}.next`, JSON.stringify(fixture));
  renameSync(`${to}.next`, to);
};

write();
setInterval(() => {
  for (const sensor of fixture.sensors ?? []) for (const reading of sensor.readings ?? []) move(reading);
  write();
}, 1000);
