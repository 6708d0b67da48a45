#!/usr/bin/env node
// Start-up benchmark: time from process start to the window being shown,
// and the peak memory of the process with its web-view helpers, for the
// program and, in the same run, for WebKitGTK's MiniBrowser on a blank page.
//
//   DISPLAY=:99 node bench/startup.mjs [runs]      (default 11 runs of each)
//
// To compare like with like:
// - runs of the two alternate, each in a fresh home, and the figures are
//   medians;
// - both use one GStreamer registry, built once before the first run (the
//   web process loads GStreamer; without a shared registry every run in a
//   fresh home would pay a scan of all plug-ins);
// - memory is the PSS (proportional set size) summed over the process and
//   every process it started (web, network and helper processes), so pages
//   shared between them count once; the peak of that sum is taken;
// - memory is sampled until it has settled (no growth of more than 1 % for
//   a second after the window is shown), so a web process still growing
//   under load is measured whole;
// - both run on a private session bus without service activation, so no
//   document portal is started (or mounted in the run's runtime folder) for
//   either, on a machine with or without a session bus of its own;
// - after each run the whole process tree is ended and gone before its
//   home (with the cache the web process writes to) is removed; what cannot
//   be removed is left, and never ends the benchmark.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const runs = Number(process.argv[2] ?? 11);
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
      const pid = /= (\d+)/.exec(execFileSync('xprop', ['-id', m[1], '_NET_WM_PID'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
      if (!pid || !pids.includes(Number(pid[1]))) continue;
      const info = execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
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

// PSS of each process by its name (the program, WebKitWebProcess, ...).
function pssByName(pids) {
  const byName = {};
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      if (m) byName[name] = (byName[name] ?? 0) + Number(m[1]);
    } catch {}
  }
  return byName;
}

const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

// Ends the process and everything it started, and waits until all are gone.
async function endTree(child) {
  const tree = descendants(child.pid);
  for (const p of tree.slice().reverse()) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {}
  }
  if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.on('exit', r));
  const deadline = Date.now() + 10000;
  while (tree.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
}

// One GStreamer registry for every run of both programs, built before the first.
const gstDir = mkdtempSync(path.join(os.tmpdir(), 'kvz-bench-gst-'));
const GST_REGISTRY = path.join(gstDir, 'registry.bin');

// A private session bus with no service directories: nothing is activated on it.
const busConfig = path.join(gstDir, 'bus.conf');
writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${gstDir}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
const bus = spawn('dbus-daemon', ['--config-file', busConfig, '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'inherit'] });
const DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
  let text = '';
  bus.stdout.on('data', (d) => {
    text += d;
    if (text.includes('\n')) resolve(text.trim());
  });
  bus.on('error', reject);
  bus.on('exit', () => reject(new Error('dbus-daemon did not start')));
});

function removeAll(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  } catch (e) {
    console.error(`left ${dir}: ${e.code ?? e.message}`);
  }
}

async function measure(cmd, args) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kvz-bench-'));
  const run = path.join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, 'c'),
    XDG_DATA_HOME: path.join(home, 'd'), XDG_CACHE_HOME: path.join(home, 'k'), XDG_STATE_HOME: path.join(home, 's'),
    ProgramData: path.join(home, 'p'), GST_REGISTRY, GST_REGISTRY_1_0: GST_REGISTRY, DBUS_SESSION_BUS_ADDRESS };
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  let shownMs = null;
  let peak = 0;
  let peakByName = {};
  const deadline = Date.now() + 30000;
  let settledSince = null;
  let settledAt = 0;
  while (Date.now() < deadline) {
    const pids = descendants(child.pid);
    const byName = pssByName(pids);
    const sum = Object.values(byName).reduce((a, b) => a + b, 0);
    if (sum > peak) {
      peak = sum;
      peakByName = byName;
    }
    if (shownMs === null && viewableWindowOf(pids)) shownMs = Number(process.hrtime.bigint() - t0) / 1e6;
    if (shownMs !== null) {
      // Settled: a second without growth of more than 1 % of the level it had.
      if (settledSince === null || sum > settledAt * 1.01) {
        settledSince = Date.now();
        settledAt = sum;
      } else if (Date.now() - settledSince > 1000) break;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  await endTree(child);
  removeAll(home);
  return { shownMs, peakMiB: peak / 1024, peakByName };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const h = Math.floor(s.length / 2);
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};
// Warm-up: builds the shared registry (and the system's page cache) for both.
await measure(MINIBROWSER, ['about:blank']);
await measure(PROGRAM, []);
const results = { program: [], minibrowser: [] };
for (let i = 0; i < runs; i++) {
  results.program.push(await measure(PROGRAM, []));
  results.minibrowser.push(await measure(MINIBROWSER, ['about:blank']));
}
for (const [name, rs] of Object.entries(results)) {
  const shown = rs.map((r) => r.shownMs).filter((x) => x !== null);
  console.log(`${name.padEnd(12)} shown after ${median(shown).toFixed(0)} ms (median of ${shown.length}), ` +
    `peak memory (PSS) ${median(rs.map((r) => r.peakMiB)).toFixed(1)} MiB`);
  // At each run's peak, by process (medians; they need not add up to the total's median).
  const names = [...new Set(rs.flatMap((r) => Object.keys(r.peakByName)))];
  console.log(`${''.padEnd(12)} at the peak: ` +
    names.map((n) => `${n} ${median(rs.map((r) => (r.peakByName[n] ?? 0) / 1024)).toFixed(1)}`).join(', ') + ' MiB');
}
const p = results.program, m = results.minibrowser;
console.log(`ratio program/MiniBrowser: start ${(median(p.map((r) => r.shownMs)) / median(m.map((r) => r.shownMs))).toFixed(2)}, ` +
  `memory ${(median(p.map((r) => r.peakMiB)) / median(m.map((r) => r.peakMiB))).toFixed(2)}`);
bench_rows();
bus.kill();
removeAll(gstDir);

function bench_rows() {
  const row = (measure, unit, ours, theirs) => console.log(['BENCH', measure, unit, ours, 'MiniBrowser', theirs].join('\t'));
  row('start-up to a shown window', 'ms', median(p.map((r) => r.shownMs)), median(m.map((r) => r.shownMs)));
  row('start-up peak memory (PSS)', 'MiB', median(p.map((r) => r.peakMiB)), median(m.map((r) => r.peakMiB)));
}
