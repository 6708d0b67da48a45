// The program's version as it is shown: "35.1016" for 35.10.16 (minor and
// patch two digits each). The build hands it over in ZODURAZ_VERSION,
// worked out by CMakeLists.txt from its project(... VERSION ...); without
// it (the page built or tested on its own, a test run by hand) it is read
// from that same line.
import { readFileSync } from 'node:fs';

export function shownVersion(env = process.env) {
  if (env.ZODURAZ_VERSION) return env.ZODURAZ_VERSION;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const m = /project\s*\([^)]*\bVERSION\s+(\d+)\.(\d+)\.(\d+)/.exec(cmake);
  if (!m) throw new Error('CMakeLists.txt names no project(... VERSION x.y.z)');
  const two = (part) => String(Number(part)).padStart(2, '0');
  return `${Number(m[1])}.${two(m[2])}${two(m[3])}`;
}
