// bench/run.mjs without a display, as `make bench` runs on a machine without
// one: one round of the start-up benchmark, one run of each kind, on the
// private Xvfb that run.mjs brings up. The run must end by itself within a
// bound, with the benchmark's figures, and leave nothing it started running:
// every process of the run carries a mark in its environment, and none may
// be left once run.mjs has ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const BUILD = process.env.ZODURAZ_BUILD_DIR;
const SOURCE = process.env.ZODURAZ_SOURCE_DIR;
// One round takes some 20 s on a quiet machine, and three times that on a
// loaded one; the bound is for a run that does not end.
const BOUND_MS = 150_000;
const MARK = 'ZODURAZ_BENCH_RUN_TEST';

// The processes whose environment holds this run's mark.
function marked(value) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      if (!readFileSync(`/proc/${d}/environ`, 'latin1').split('\0').includes(`${MARK}=${value}`)) continue;
      out.push(`${d} ${readFileSync(`/proc/${d}/comm`, 'utf8').trim()}`);
    } catch {}
  }
  return out;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

test('make bench without a display brings up its own Xvfb for the start-up benchmark, ends by itself and leaves nothing running', async () => {
  const value = randomUUID();
  const env = { ...process.env, [MARK]: value };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawn(process.execPath, [path.join(SOURCE, 'bench/run.mjs'), BUILD, '--rounds', '1', '--only', '^start-up$', '--startup-runs', '1'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  run.stdout.on('data', (d) => (stdout += d));
  run.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let timer;
  const outcome = await Promise.race([ended, new Promise((resolve) => (timer = setTimeout(() => resolve(null), BOUND_MS)))]);
  clearTimeout(timer);
  try {
    assert.ok(outcome, `run.mjs still running after ${BOUND_MS / 1000} s:\n${stderr}`);
    assert.deepEqual(outcome, { code: 0, signal: null }, stderr);
    const display = /display :(\d+): Xvfb, pid (\d+)/.exec(stderr);
    assert.ok(display, `no private display brought up:\n${stderr}`);
    assert.match(stdout, /\| start-up to the start screen painted +\| [^|]+\| \d+(\.\d+)? ms/, `${stdout}\n${stderr}`);
    // What the run started may take a moment to go after it has ended.
    let left = marked(value);
    for (let i = 0; i < 50 && left.length > 0; i++) {
      await pause(100);
      left = marked(value);
    }
    assert.deepEqual(left, [], 'processes of the run left running');
    assert.equal(existsSync(`/tmp/.X11-unix/X${display[1]}`), false, `the socket of display :${display[1]} left`);
  } finally {
    // Whatever of this run is still there is ended: run.mjs first, then the
    // rest, by their pids, given two seconds to go in order (an X server
    // then takes its socket and lock file away).
    if (run.exitCode === null && run.signalCode === null) run.kill('SIGKILL');
    const end = (signal) => marked(value).forEach((p) => {
      try {
        process.kill(Number(p.split(' ')[0]), signal);
      } catch {}
    });
    end('SIGTERM');
    for (let i = 0; i < 20 && marked(value).length > 0; i++) await pause(100);
    end('SIGKILL');
  }
});
