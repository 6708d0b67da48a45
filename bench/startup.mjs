#!/usr/bin/env node
// Start-up benchmark: time from process start to the window being shown,
// and the peak memory of the process with its web-view helpers, for the
// program and, in the same run, for WebKitGTK's MiniBrowser on a blank page.
//
//   DISPLAY=:99 node bench/startup.mjs [runs]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const runs = Number(process.argv[2] ?? 5);
const PROGRAM = process.env.ZODURAZ_BINARY ?? path.resolve('build/korvane-surface');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

function viewableWindowOf(pids) {
  let tree;
  try {
    tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  } catch {
    return false;
  }
  for (const line of tree.split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "([^"]*)".*\s(\d+)x(\d+)\+/.exec(line);
    if (!m || Number(m[3]) < 200) continue;
    try {
      const pid = /= (\d+)/.exec(execFileSync('xprop', ['-id', m[1], '_NET_WM_PID'], { encoding: 'utf8' }));
      if (!pid || !pids.includes(Number(pid[1]))) continue;
      const info = execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8' });
      if (/Map State: IsViewable/.test(info)) return true;
    } catch {}
  }
  return false;
}

function descendants(pid) {
  const all = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      all.set(Number(d), ppid);
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of all) if (pp === out[i]) out.push(p);
  return out;
}

function rssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch {}
  }
  return sum;
}

async function measure(cmd, args) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kvz-bench-'));
  const run = path.join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, 'c'),
    XDG_DATA_HOME: path.join(home, 'd'), XDG_CACHE_HOME: path.join(home, 'k'), XDG_STATE_HOME: path.join(home, 's'),
    ProgramData: path.join(home, 'p') };
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  let shownMs = null;
  let peak = 0;
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const pids = descendants(child.pid);
    peak = Math.max(peak, rssKiB(pids));
    if (shownMs === null && viewableWindowOf(pids)) shownMs = Number(process.hrtime.bigint() - t0) / 1e6;
    if (shownMs !== null && Number(process.hrtime.bigint() - t0) / 1e6 > shownMs + 1500) break;
    await new Promise((r) => setTimeout(r, 5));
  }
  child.kill('SIGKILL');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  return { shownMs, peakMiB: peak / 1024 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { program: [], minibrowser: [] };
for (let i = 0; i < runs; i++) {
  results.program.push(await measure(PROGRAM, []));
  results.minibrowser.push(await measure(MINIBROWSER, ['about:blank']));
}
for (const [name, rs] of Object.entries(results)) {
  const shown = rs.map((r) => r.shownMs).filter((x) => x !== null);
  console.log(`${name.padEnd(12)} shown after ${median(shown).toFixed(0)} ms (median of ${shown.length}), ` +
    `peak memory ${median(rs.map((r) => r.peakMiB)).toFixed(1)} MiB`);
}
const p = results.program, m = results.minibrowser;
console.log(`ratio program/MiniBrowser: start ${(median(p.map((r) => r.shownMs)) / median(m.map((r) => r.shownMs))).toFixed(2)}, ` +
  `memory ${(median(p.map((r) => r.peakMiB)) / median(m.map((r) => r.peakMiB))).toFixed(2)}`);
