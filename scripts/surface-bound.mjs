// The most surfaces the settings keep: kMaxSurfaces of
// src/config/settings_store.hpp, the one place the number is written. A load
// hands the page at most that many and keeps the rest in a file of their own;
// the page's build takes the same number (vite.config.ts) so that the page
// never makes a list longer than the next start gives back.
import { readFileSync } from 'node:fs';

export function maxSurfaces() {
  const header = readFileSync(new URL('../src/config/settings_store.hpp', import.meta.url), 'utf8');
  const m = /\bkMaxSurfaces\s*=\s*(\d+)\s*;/.exec(header);
  if (!m) throw new Error('src/config/settings_store.hpp names no kMaxSurfaces = <number>;');
  return Number(m[1]);
}
