// The memory of the program and of its web process, as the tests and the
// benchmarks read it from /proc, and the rate at which it grows.
import { readFileSync, readdirSync } from 'node:fs';

export const MiB = 1024 * 1024;

// Memory of the process `pid` in bytes that no file backs (its heap, its
// stacks, what it shares with its web process); 0 once it has ended.
export function rss(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0);
    return (kb('RssAnon') + kb('RssShmem')) * 1024;
  } catch {
    return 0;
  }
}

// The program's web process: its child named WebKitWebProcess.
export function webProcess(pid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) return Number(entry);
    } catch {
      /* ended meanwhile */
    }
  }
  return null;
}

// The least-squares slope of samples [{t (ms), bytes}], in MiB a minute.
// One sample's spike (a collection that comes late) moves it little, and
// memory that levels off gives a slope near 0 however high the level.
export function slopePerMinute(samples) {
  const n = samples.length;
  if (n < 2) return 0;
  const mt = samples.reduce((a, s) => a + s.t, 0) / n;
  const mb = samples.reduce((a, s) => a + s.bytes, 0) / n;
  let num = 0;
  let den = 0;
  for (const s of samples) {
    num += (s.t - mt) * (s.bytes - mb);
    den += (s.t - mt) ** 2;
  }
  return den === 0 ? 0 : ((num / den) * 60000) / MiB;
}

// Follows the web process of the program `appPid` for `warmUpMs` and then
// `spanMs`, sampling every `everyMs` (and calling `each` after each sample).
// Gives the slope (MiB a minute) of the samples after the warm-up, and the
// level at the first and the last sample, in MiB.
export async function webGrowth(appPid, { warmUpMs, spanMs, everyMs = 2000, each = async () => {} }) {
  const web = webProcess(appPid);
  if (web === null) throw new Error("no web process among the program's children");
  const t0 = Date.now();
  const samples = [];
  while (Date.now() - t0 < warmUpMs + spanMs) {
    await new Promise((r) => setTimeout(r, everyMs));
    const bytes = rss(web);
    if (bytes === 0) throw new Error('the web process has ended');
    samples.push({ t: Date.now() - t0, bytes });
    await each();
  }
  return {
    slope: slopePerMinute(samples.filter((s) => s.t >= warmUpMs)),
    start: samples[0].bytes / MiB,
    end: samples.at(-1).bytes / MiB,
  };
}
