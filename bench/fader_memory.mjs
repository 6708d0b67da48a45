#!/usr/bin/env node
// Web-process memory under fader automation: an MCU surface on view whose
// workstation rides eight faders, 500 pitch bends a second in all, for some
// minutes, beside the same page with the workstation still.
//
//   node bench/fader_memory.mjs [minutes] [BUILD]      (default 2 minutes)
//
// - The program is started as an operator starts it: no automation, no
//   inspector, no WebDriver; its settings hold one MCU surface, so its page
//   is on view from the start. Each run has a profile and an X display of
//   its own (Xvfb with Openbox, as the end-to-end tests run it).
// - The workstation is the scripted AppleMIDI peer of the tests
//   (tests/peers/applemidi/raw_peer.mjs), one MIDI message per packet. The
//   surface takes its RTP-MIDI session ports from a window found free for
//   the run, so other programs with MCU surfaces may run meanwhile.
// - Memory is the web process's memory that no file backs (RssAnon and
//   RssShmem), sampled every 2 s over a 30 s warm-up and the minutes given;
//   the figure is its level at the end, and the slope of a least-squares fit
//   after the warm-up is printed beside it. The idle run is the anchor: what
//   the same page holds with the workstation still.
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeProfile, profileEnv, waitFor } from '../tests/e2e/lib/harness.mjs';
import { webGrowth, webProcess } from '../tests/e2e/lib/memory.mjs';
import { automation, profileWith } from '../tests/e2e/lib/mcu.mjs';
import { freeSessionWindow } from '../tests/e2e/lib/ports.mjs';
import { startDisplay } from '../tests/e2e/lib/x11.mjs';
import { startRawPeer } from '../tests/peers/applemidi/raw_peer.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const minutes = Number(process.argv[2] ?? 2);
const BUILD = path.resolve(process.argv[3] ?? path.join(root, 'build'));
const PROGRAM = process.env.ZODURAZ_BINARY ?? path.join(BUILD, 'korvane-surface');
const RATE = 500;
const WARM_UP_MS = 30000;

async function run(moving) {
  const peer = await startRawPeer({ name: 'Bench DAW' });
  const profile = profileWith(makeProfile(), [['mcu-bench', `127.0.0.1:${peer.port}`, 'Bench']]);
  const screen = await startDisplay();
  const env = { ...process.env, ...profileEnv(profile), DISPLAY: screen.display,
    ZODURAZ_RTP_PORT_BASE: String(await freeSessionWindow()) };
  delete env.ZODURAZ_AUTOMATION;
  delete env.WEBKIT_INSPECTOR_SERVER;
  const app = spawn(PROGRAM, [], { env, stdio: 'ignore' });
  const exited = new Promise((r) => app.on('exit', r));
  try {
    // The session is up once the peer has answered the data port's invitation.
    await waitFor(() => peer.packets.some((p) => p.socket === 'data' && p.kind === 'IN'), { timeout: 30000, what: 'the invitation' });
    await waitFor(() => webProcess(app.pid), { what: 'the web process' });
    const spanMs = minutes * 60000;
    const flood = moving ? peer.flood(RATE, WARM_UP_MS + spanMs + 5000, automation) : null;
    const growth = await webGrowth(app.pid, { warmUpMs: WARM_UP_MS, spanMs });
    await flood;
    return growth;
  } finally {
    app.kill('SIGKILL');
    await exited;
    peer.close();
    await screen.stop();
    profile.remove();
  }
}

const moving = await run(true);
const idle = await run(false);
for (const [name, r] of [['fader automation', moving], ['idle', idle]])
  console.log(`${name}: web process ${r.start.toFixed(0)} MiB at the start, ${r.end.toFixed(0)} MiB after ${minutes} min (and the warm-up), ` +
    `${r.slope.toFixed(2)} MiB/min after the warm-up`);
console.log(`load average (1 min) ${os.loadavg()[0].toFixed(2)} on ${os.cpus().length} cores`);
console.log(['BENCH', `web-process memory after ${minutes} min of fader automation`, 'MiB', moving.end, 'the same page idle', idle.end].join('\t'));
