// The median of each figure of a bench's measure lines, per build tree and
// phase: stdin holds "<tree>\t<phase>: <figures>" lines; each figure (a
// number with a decimal point) is replaced by the median of that figure over
// the runs of the same tree and phase. Printed as
// "[ median   ] <tree>: <phase>: <figures> (median of N runs)".
import { readFileSync } from 'node:fs';

const groups = new Map();
for (const line of readFileSync(0, 'utf8').split('\n')) {
  const tab = line.indexOf('\t');
  if (tab < 0) continue;
  const tree = line.slice(0, tab);
  const rest = line.slice(tab + 1);
  const phase = rest.slice(0, rest.indexOf(': '));
  const key = `${tree}\t${phase}`;
  if (!groups.has(key)) groups.set(key, []);
  groups.get(key).push(rest);
}

const FIGURE = /\d+\.\d+/g;
const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

for (const [key, lines] of groups) {
  const tree = key.slice(0, key.indexOf('\t'));
  const figures = lines.map((l) => (l.match(FIGURE) ?? []).map(Number));
  const shape = (l) => l.replace(FIGURE, '#');
  if (lines.some((l) => shape(l) !== shape(lines[0]))) {
    console.log(`[ median   ] ${tree}: ${lines[0].slice(0, lines[0].indexOf(': '))}: runs differ in form, no median`);
    continue;
  }
  let i = 0;
  const text = lines[0].replace(FIGURE, () => {
    const column = figures.map((f) => f[i]);
    i += 1;
    return median(column).toFixed(1);
  });
  console.log(`[ median   ] ${tree}: ${text} (median of ${lines.length} runs)`);
}
