#!/usr/bin/env node
// Start-up benchmark: time from process start to the start screen painted in
// a shown window, and the peak memory of the process with its web-view
// helpers, for the program and, in the same run, for WebKitGTK's MiniBrowser.
//
//   DISPLAY=:99 node bench/startup.mjs [runs] [BUILD]   (default 11 runs of each)
//
// To compare like with like:
// - the time is taken to the same point for both: the window on screen with
//   the page's first content painted in it. MiniBrowser opens our own built
//   page from disk (BUILD/ui-dist/index.html, the files the program embeds:
//   the same document, script and style sheet) and is timed to its first
//   paint of the start screen; the program is timed to its window shown with
//   the start screen painted. Both are seen the same way, on the X server's
//   screen, by paint_watch (bench/startup/): a mapped top-level window of the
//   process tree whose middle shows content (see paint_watch.cpp);
// - MiniBrowser paints through its GL compositor unless told not to; the
//   program paints on the CPU. Both figures of MiniBrowser are given: as it
//   comes, and painting on the CPU like the program
//   (WEBKIT_DISABLE_COMPOSITING_MODE);
// - memory is compared, as it always was, with MiniBrowser on a blank page
//   (its own floor); its peak on our page is printed beside it;
// - runs of the four alternate (the program and MiniBrowser on our page
//   side by side, in turn first), each in a fresh home, and the figures are
//   medians; min and max of the times are printed too;
// - both use one GStreamer registry, built once before the first run (the
//   web process loads GStreamer; without a shared registry every run in a
//   fresh home would pay a scan of all plug-ins);
// - memory is the PSS (proportional set size) summed over the process and
//   every process it started (web, network and helper processes), so pages
//   shared between them count once; the peak of that sum is taken;
// - memory is sampled until it has settled (no growth of more than 1 % for
//   a second after the page has painted), so a web process still growing
//   under load is measured whole;
// - both run on a private session bus without service activation, so no
//   document portal is started (or mounted in the run's runtime folder) for
//   either, on a machine with or without a session bus of its own;
// - after each run the whole process tree is ended and gone before its
//   home (with the cache the web process writes to) is removed; what cannot
//   be removed is left, and never ends the benchmark.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const runs = Number(process.argv[2] ?? 11);
const BUILD = path.resolve(process.argv[3] ?? 'build');
const PROGRAM = process.env.ZODURAZ_BINARY ?? path.join(BUILD, 'korvane-surface');
const PAGE = pathToFileURL(path.join(BUILD, 'ui-dist', 'index.html')).href;
const PAINT_WATCH = path.join(BUILD, 'bench', 'startup', 'paint_watch');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
for (const f of [PROGRAM, PAINT_WATCH, new URL(PAGE).pathname]) {
  if (!existsSync(f)) {
    console.error(`startup: ${f} is missing (build first: make build)`);
    process.exit(1);
  }
}

// The watch of the screen: one process for the whole benchmark, so that its
// own start costs no run anything. Its times are CLOCK_MONOTONIC, the clock
// of process.hrtime.
const watcher = spawn(PAINT_WATCH, [], { stdio: ['pipe', 'pipe', 'inherit'] });
// The helpers this benchmark starts end with it, also when it fails.
const helpers = [watcher];
process.on('exit', () => helpers.forEach((h) => h.exitCode === null && h.signalCode === null && h.kill()));
const watchLines = createInterface({ input: watcher.stdout });
let onWatchLine = () => {};
watchLines.on('line', (line) => onWatchLine(line));
await new Promise((resolve, reject) => {
  onWatchLine = (line) => line === 'ready' && resolve();
  watcher.on('exit', () => reject(new Error('paint_watch ended (is DISPLAY set?)')));
});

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
helpers.push(bus);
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

// Until the page has painted, or, for a blank page, until its window is mapped.
async function measure(cmd, args, until = 'painted', extraEnv = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kvz-bench-'));
  const run = path.join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, 'c'),
    XDG_DATA_HOME: path.join(home, 'd'), XDG_CACHE_HOME: path.join(home, 'k'), XDG_STATE_HOME: path.join(home, 's'),
    ProgramData: path.join(home, 'p'), GST_REGISTRY, GST_REGISTRY_1_0: GST_REGISTRY, DBUS_SESSION_BUS_ADDRESS, ...extraEnv };
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const sinceStart = (ns) => Number(BigInt(ns) - t0) / 1e6;
  let mappedMs = null;
  let paintedMs = null;
  let watching = true;
  onWatchLine = (line) => {
    const [what, ns] = line.split(' ');
    if (what === 'mapped') mappedMs = sinceStart(ns);
    else if (what === 'painted') paintedMs = sinceStart(ns);
    if (what !== 'mapped') watching = false;
  };
  watcher.stdin.write(`watch ${child.pid}\n`);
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
    if ((until === 'mapped' ? mappedMs : paintedMs) !== null) {
      // Settled: a second without growth of more than 1 % of the level it had.
      if (settledSince === null || sum > settledAt * 1.01) {
        settledSince = Date.now();
        settledAt = sum;
      } else if (Date.now() - settledSince > 1000) break;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  if (watching) {
    watcher.stdin.write('stop\n');
    await new Promise((r) => {
      onWatchLine = () => r();
      setTimeout(r, 1000);
    });
  }
  onWatchLine = () => {};
  await endTree(child);
  removeAll(home);
  return { mappedMs, paintedMs, peakMiB: peak / 1024, peakByName };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const h = Math.floor(s.length / 2);
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};
const loadBefore = os.loadavg()[0];
const kinds = {
  program: [PROGRAM, []],
  // Module scripts and style sheets load from file: URLs only with this.
  'MiniBrowser, our page': [MINIBROWSER, ['--allow-file-access-from-file-urls=true', PAGE]],
  'MiniBrowser, blank': [MINIBROWSER, ['about:blank'], 'mapped'],
  // As the program paints: on the CPU, without the GL compositor.
  'MiniBrowser, our page, on the CPU': [MINIBROWSER, ['--allow-file-access-from-file-urls=true', PAGE], 'painted',
    { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }],
};
// Warm-up: builds the shared registry (and the system's page cache) for all.
for (const kind of Object.values(kinds)) await measure(...kind);
const results = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
for (let i = 0; i < runs; i++) {
  // The two timed side by side, in turn first; then the memory floor.
  const order = i % 2 ? ['MiniBrowser, our page', 'program'] : ['program', 'MiniBrowser, our page'];
  for (const k of [...order, 'MiniBrowser, our page, on the CPU', 'MiniBrowser, blank']) results[k].push(await measure(...kinds[k]));
}
const spread = (xs) => `${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}, of ${xs.length})`;
for (const [name, rs] of Object.entries(results)) {
  const painted = rs.map((r) => r.paintedMs).filter((x) => x !== null);
  const mapped = rs.map((r) => r.mappedMs).filter((x) => x !== null);
  console.log(`${name}: ${painted.length ? `painted after ${spread(painted)}; ` : ''}window mapped after ` +
    `${mapped.length ? spread(mapped) : 'never'}; peak memory (PSS) ${median(rs.map((r) => r.peakMiB)).toFixed(1)} MiB`);
  // At each run's peak, by process (medians; they need not add up to the total's median).
  const names = [...new Set(rs.flatMap((r) => Object.keys(r.peakByName)))];
  console.log('  at the peak: ' +
    names.map((n) => `${n} ${median(rs.map((r) => (r.peakByName[n] ?? 0) / 1024)).toFixed(1)}`).join(', ') + ' MiB');
}
const p = results.program, m = results['MiniBrowser, our page'], b = results['MiniBrowser, blank'];
const c = results['MiniBrowser, our page, on the CPU'];
const paintedOf = (rs) => median(rs.map((r) => r.paintedMs ?? Infinity));
const memoryOf = (rs) => median(rs.map((r) => r.peakMiB));
console.log(`ratio program/MiniBrowser: start screen painted ${(paintedOf(p) / paintedOf(m)).toFixed(2)} ` +
  `(${(paintedOf(p) / paintedOf(c)).toFixed(2)} to it painting on the CPU), ` +
  `memory ${(memoryOf(p) / memoryOf(b)).toFixed(2)} (to MiniBrowser on a blank page; ` +
  `${(memoryOf(p) / memoryOf(m)).toFixed(2)} to it on our page)`);
// Run by run: each run of the program against the runs of MiniBrowser next to it.
const perRun = (anchor) => {
  const rs = p.map((r, i) => r.paintedMs / anchor[i].paintedMs).filter(Number.isFinite).sort((a, b) => a - b);
  return rs.length ? `${rs[0].toFixed(2)} / ${median(rs).toFixed(2)} / ${rs[rs.length - 1].toFixed(2)}` : '-';
};
console.log(`run by run, min / median / max: ${perRun(m)} (${perRun(c)} to it painting on the CPU)`);
console.log(`load average (1 min) ${loadBefore.toFixed(2)} before, ${os.loadavg()[0].toFixed(2)} after, on ${os.cpus().length} cores`);
const row = (measure, unit, ours, anchor, theirs) => console.log(['BENCH', measure, unit, ours, anchor, theirs].join('\t'));
row('start-up to the start screen painted', 'ms', paintedOf(p), 'MiniBrowser, same page', paintedOf(m));
row('start-up to the start screen painted, anchor on the CPU', 'ms', paintedOf(p), 'MiniBrowser, same page, CPU', paintedOf(c));
row('start-up peak memory (PSS)', 'MiB', memoryOf(p), 'MiniBrowser', memoryOf(b));
watcher.stdin.end();
bus.kill();
removeAll(gstDir);
