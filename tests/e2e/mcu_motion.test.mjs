// A workstation that rides the faders of an MCU surface on view, 500 pitch
// bends a second over eight channels (fader automation), for two and a half
// minutes: the page draws every move, and its web process does not grow for
// it. The growth rate is the slope of the web process's memory after a
// warm-up, so a level that the page settles at counts for nothing and a
// steady climb is caught however low it starts. The workstation is the
// scripted AppleMIDI peer (tests/peers/applemidi/raw_peer.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { webGrowth } from './lib/memory.mjs';
import { automation, profileWith, ui } from './lib/mcu.mjs';
import { scoped } from './lib/scope.mjs';
import { startRawPeer } from '../peers/applemidi/raw_peer.mjs';

const RATE = 500;
const WARM_UP_MS = 30000;
const SPAN_MS = 120000;
// MiB a minute the web process may grow after the warm-up.
const SLOPE_BOUND = 8;

test('fader automation at 500 moves a second on an MCU surface on view: the web process does not keep growing', scoped(async ({ makeProfile, launch, defer }, t) => {
  const peer = await startRawPeer({ name: 'Automation DAW' });
  defer(() => peer.close());
  const host = `127.0.0.1:${peer.port}`;
  const run = await launch(profileWith(makeProfile(), [['mcu-motion', host, 'Motion']]));
  const p = ui(run.driver);
  await p.waitStatus(`${host} · Live`, 20000);

  const flood = peer.flood(RATE, WARM_UP_MS + SPAN_MS + 5000, automation);
  const shown = new Set();
  const growth = await webGrowth(run.app.pid, {
    warmUpMs: WARM_UP_MS,
    spanMs: SPAN_MS,
    each: async () => shown.add((await p.strips()).map((s) => s.readout).join(' ')),
  });
  const sent = await flood;
  assert.ok(sent >= RATE * ((WARM_UP_MS + SPAN_MS) / 1000), `the peer sent ${sent} pitch bends`);
  assert.ok(shown.size > 1, `the strips moved: ${[...shown].slice(0, 3).join(' | ')}`);
  const grew = `${growth.slope.toFixed(1)} MiB a minute (${growth.start.toFixed(0)} → ${growth.end.toFixed(0)} MiB)`;
  t.diagnostic(`the web process grew ${grew}`);
  assert.ok(growth.slope < SLOPE_BOUND, `the web process grew ${grew}`);
}));
