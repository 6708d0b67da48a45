#!/usr/bin/env node
// The page's web process with every mode live and moving, one tab on view:
// its growth and its peak, as an operator's studio runs it.
//
//   node bench/page_memory.mjs TAB [minutes] [BUILD]     (TAB: dhd, ember, mcu or desktop;
//                                                         default 6 minutes)
//
// - The surfaces: a DHD core (the fake core of the tests, tests/peers/dhd)
//   riding its eight faders, 40 level changes a second, and pushing meters
//   every 100 ms; an Ember+ provider (tests/peers/ember) riding its faders,
//   40 changes a second; two MCU workstations (the scripted AppleMIDI peer,
//   tests/peers/applemidi/raw_peer.mjs) riding eight faders each, 40 pitch
//   bends a second; the Desktop mixer on a private PulseAudio server with
//   two inputs playing tones. The tab of TAB is the first, so it is on view
//   from the start; the others run unseen.
// - The program is started as an operator starts it: no automation, no
//   inspector, no WebDriver; a profile and an X display of its own (Xvfb
//   with Openbox, as the end-to-end tests run it).
// - Memory is the web process's memory that no file backs (RssAnon and
//   RssShmem), sampled every 2 s over a one-minute warm-up and the minutes
//   given. The rows: the slope of a least-squares fit after the warm-up
//   (MiB a minute) against the aim of 1, and the peak over the whole run
//   against the aim of 150 MiB.
// - A page whose collector falls behind grows on a quiet machine and may not
//   on a loaded one, where the page draws less often: the load average is
//   printed beside the figures.
// - SIGINT, SIGTERM and SIGHUP end the run and everything it started.
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeProfile, profileEnv, seedSettings, waitFor } from '../tests/e2e/lib/harness.mjs';
import { MiB, rss, slopePerMinute, webProcess } from '../tests/e2e/lib/memory.mjs';
import { automation } from '../tests/e2e/lib/mcu.mjs';
import { startPeer } from '../tests/e2e/lib/peer.mjs';
import { freeSessionWindow } from '../tests/e2e/lib/ports.mjs';
import { startPulse } from '../tests/e2e/lib/pulse.mjs';
import { startDisplay } from '../tests/e2e/lib/x11.mjs';
import { startRawPeer } from '../tests/peers/applemidi/raw_peer.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TABS = ['dhd', 'ember', 'mcu', 'desktop'];
const tab = process.argv[2];
if (!TABS.includes(tab)) {
  console.error(`usage: node bench/page_memory.mjs ${TABS.join('|')} [minutes] [BUILD]`);
  process.exit(2);
}
const minutes = Number(process.argv[3] ?? 6);
const BUILD = path.resolve(process.argv[4] ?? path.join(root, 'build'));
const PROGRAM = process.env.ZODURAZ_BINARY ?? path.join(BUILD, 'korvane-surface');
const RATE = 40;
const WARM_UP_MS = 60000;
const EVERY_MS = 2000;
const AIM_SLOPE = 1;
const AIM_PEAK = 150;

// Ended on every way out: the program by its pid, the profile removed. The
// peers end when this process does (their stdin closes, the audio server
// watches its parent, the displays are ended by their pids).
const cleanups = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
process.on('exit', () => {
  for (const f of cleanups.reverse()) {
    try {
      f();
    } catch {
      /* ended already */
    }
  }
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(128 + os.constants.signals[sig]));

const core = await startPeer(path.join(root, 'tests/peers/dhd/core.js'), ['--faders', '8', '--meters', '100', '--motion', String(RATE)]);
const ember = await startPeer(path.join(root, 'tests/peers/ember/provider.js'), ['--tree', 'dhd', '--flood', String(RATE)]);
const workstations = [await startRawPeer({ name: 'Bench DAW A' }), await startRawPeer({ name: 'Bench DAW B' })];
cleanups.push(() => workstations.forEach((w) => w.close()));
const pulse = await startPulse();
cleanups.push(() => pulse.stop());
pulse.sink('pgm', 'Studio PGM');
pulse.pactl('set-default-sink', 'pgm');
pulse.input('mic', 'Mic');
pulse.input('line', 'Line');
pulse.tone('mic_feed', 440, -12);
pulse.tone('line_feed', 1000, -20);

const surfaces = {
  dhd: [{ id: 'bench-dhd', type: 'dhd', label: 'DHD', connMode: 'dhd', host: core.addr, token: '' }],
  ember: [{ id: 'bench-ember', type: 'dhd', label: 'Ember+', connMode: 'ember', host: ember.addr, token: '' }],
  mcu: workstations.map((w, i) => ({ id: `bench-mcu-${i}`, type: '', label: `MCU ${i + 1}`, connMode: 'mcu', host: `127.0.0.1:${w.port}`, token: '' })),
  desktop: [{ id: 'desktop-1', type: 'dhd', label: 'Desktop', connMode: 'desktop', host: '', token: '' }],
};
const profile = makeProfile();
cleanups.push(() => profile.remove());
seedSettings(profile, { coresList: [tab, ...TABS.filter((t) => t !== tab)].flatMap((t) => surfaces[t]) });
const screen = await startDisplay({ note: () => {} });
const env = { ...process.env, ...profileEnv(profile), ...pulse.env, DISPLAY: screen.display,
  ZODURAZ_RTP_PORT_BASE: String(await freeSessionWindow()) };
delete env.ZODURAZ_AUTOMATION;
delete env.WEBKIT_INSPECTOR_SERVER;
delete env.WEBKIT_INSPECTOR_HTTP_SERVER;
const app = spawn(PROGRAM, [], { env, stdio: 'ignore' });
cleanups.push(() => app.kill('SIGKILL'));

// Every link is up before the clock starts: the core and the provider have
// a client, each workstation has answered the data port's invitation.
const invited = (w) => w.packets.some((p) => p.socket === 'data' && p.kind === 'IN');
await waitFor(() => core.of('connection').length > 0 && ember.of('connection').length > 0 && workstations.every(invited), {
  timeout: 60000,
  what: 'every link up',
});
const web = await waitFor(() => webProcess(app.pid), { what: 'the web process' });
const spanMs = WARM_UP_MS + minutes * 60000;
for (const w of workstations) w.flood(RATE, spanMs + 10000, automation).catch(() => {});

const t0 = Date.now();
const samples = [];
while (Date.now() - t0 < spanMs) {
  await sleep(EVERY_MS);
  const bytes = rss(web);
  if (bytes === 0) throw new Error('the web process has ended');
  samples.push({ t: Date.now() - t0, bytes });
}
const slope = slopePerMinute(samples.filter((s) => s.t >= WARM_UP_MS));
const peak = Math.max(...samples.map((s) => s.bytes)) / MiB;
console.log(`${tab} tab on view, every mode live: web process ${(samples[0].bytes / MiB).toFixed(0)} MiB at the start, ` +
  `${(samples.at(-1).bytes / MiB).toFixed(0)} MiB at the end, peak ${peak.toFixed(0)} MiB, ${slope.toFixed(2)} MiB/min ` +
  `after the warm-up; load average (1 min) ${os.loadavg()[0].toFixed(2)} on ${os.cpus().length} cores`);
console.log(['BENCH', `web-process growth, every mode live, ${tab} tab on view (${minutes} min)`, 'MiB/min', Math.max(0, slope), `aim ${AIM_SLOPE} MiB/min`, AIM_SLOPE].join('\t'));
console.log(['BENCH', `web-process peak, every mode live, ${tab} tab on view`, 'MiB', peak, `aim ${AIM_PEAK} MiB`, AIM_PEAK].join('\t'));
await core.stop().catch(() => {});
await ember.stop().catch(() => {});
await screen.stop();
process.exit(0);
