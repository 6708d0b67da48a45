// The MIDI MCU mode against Debian's Ardour: Ardour's own headless session
// tool with its Mackie Control surface on a private JACK server (dummy
// driver), joined to an RTP-MIDI session by a relay (tests/e2e/lib/ardour.mjs).
// The surface comes on whichever side starts first, shows Ardour's track
// names and faders, and the operator's fader, Mute, Solo, Select and Rec
// change the right track in Ardour, as Ardour itself reports them. Ardour's
// fader law is not the page's (Ardour's 0 dB is near the page's +1 dB).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { createSession, startArdour, startJack, startRelay } from './lib/ardour.mjs';
import { waitFor } from './lib/harness.mjs';
import { profileWith, ui } from './lib/mcu.mjs';
import { KEY, clickOn, sendKeysTo } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';

const TRACKS = ['Kick', 'Snare', 'Bass'];
let jack = null;
let sessionDir = null;

before(async () => {
  jack = await startJack();
  sessionDir = await createSession(jack, 'zoduraz', TRACKS);
});
after(async () => {
  await jack?.stop();
});

// What the relay saw, for a failure's message: how many messages each way,
// and the last system-exclusive ones.
const seen = (relay) =>
  `the relay saw ${relay.of('to-surface').length} messages from Ardour, ` +
  `${relay.of('to-ardour').length} to it, the last system-exclusive ones ${JSON.stringify(relay.events.filter((x) => x.bytes?.[0] === 0xf0).slice(-12))}`;

// From now on: whether the relay has seen Ardour's device query, which its
// Mackie Control surface sends as it connects its ports.
const queried = (relay) => {
  const from = relay.events.length;
  return () => relay.events.slice(from).some((e) => e.ev === 'to-surface' && e.bytes[4] === 0x14 && e.bytes[5] === 0x00);
};

const strip = (i, button) => `[data-testid="mcu-strip"][data-strip="${i}"] [data-testid="mcu-btn-${button}"]`;

// Ardour's names and faders on the page: Kick at -6 dB, the others at 0 dB.
async function showsArdour(p, what) {
  let last = [];
  await waitFor(
    () =>
      p.strips().then((s) => {
        last = s.slice(0, 3).map((x) => [x.name, x.readout]);
        const [a, b, c] = s;
        return a.name === 'Kick' && b.name === 'Snare' && c.name === 'Bass' && b.readout === c.readout && a.readout !== b.readout && b.readout !== '-∞';
      }),
    { timeout: 20000, what },
  ).catch((e) => {
    throw new Error(`${e.message} (the page showed ${JSON.stringify(last)})`);
  });
}

test('Ardour started first: the surface comes on, shows its tracks, and the operator drives them', scoped(async ({ makeProfile, launch, defer }) => {
  const relay = await startRelay(jack);
  defer(() => relay.stop());
  // Ardour connects its Mackie Control ports to the relay's and asks for a
  // surface; nobody hears it yet.
  const ardour = await startArdour(jack, sessionDir, 'zoduraz', { connected: queried(relay) });
  defer(() => ardour.stop());

  const host = `127.0.0.1:${relay.port}`;
  const run = await launch(profileWith(makeProfile(), [['mcu-ardour', host, 'Zoduraz']]));
  const d = run.driver;
  const p = ui(d);
  await p.waitStatus(`${host} · Live`, 20000);
  await showsArdour(p, 'Ardour\'s tracks on the page').catch((e) => {
    throw new Error(`${e.message}; ${seen(relay)}`);
  });
  const before = await p.strips();

  // A fader of the page moves Ardour's track: the top of the travel is
  // Ardour's top (+6 dB).
  await sendKeysTo(d, '[data-testid="mcu-strip"][data-strip="1"] [role="slider"]', [KEY.Home], { what: 'fader 2' });
  await waitFor(() => ardour.track('Snare').gain > 5.9, { what: 'Snare at +6 dB in Ardour' });
  assert.ok(Math.abs(ardour.track('Kick').gain + 6) < 0.01 && Math.abs(ardour.track('Bass').gain) < 0.01, JSON.stringify(ardour.tracks()));

  // Each button changes its own track in Ardour, and Ardour lights it.
  for (const [i, button, key] of [
    [0, 'mute', 'mute'],
    [1, 'solo', 'solo'],
    [2, 'sel', 'sel'],
    [0, 'rec', 'rec'],
  ]) {
    await clickOn(d, strip(i, button));
    await waitFor(() => ardour.track(TRACKS[i])[key] === true, { what: `${button} of ${TRACKS[i]} in Ardour` });
    await waitFor(() => d.exec(`return document.querySelector('${strip(i, button)}').dataset.lit === 'true'`), { what: `${button} of strip ${i + 1} lit by Ardour` });
  }
  assert.deepEqual(
    TRACKS.map((n) => ardour.track(n)).map((x) => [x.name, x.mute, x.solo, x.sel, x.rec]),
    [
      ['Kick', true, false, false, true],
      ['Snare', false, true, false, false],
      ['Bass', false, false, true, false],
    ],
  );

  // Ardour moves a fader: the page follows.
  ardour.gain('Bass', -20);
  await waitFor(() => p.strips().then((s) => s[2].readout !== before[2].readout && s[0].readout === before[0].readout), { what: 'Bass lower on the page' });
}));

test('Ardour started after the surface is Live, and started again: the surface comes on each time', scoped(async ({ makeProfile, launch, defer }) => {
  const relay = await startRelay(jack);
  defer(() => relay.stop());
  const host = `127.0.0.1:${relay.port}`;
  const run = await launch(profileWith(makeProfile(), [['mcu-ardour', host, 'Zoduraz']]));
  const p = ui(run.driver);
  await p.waitStatus(`${host} · Live`, 20000);
  await waitFor(() => relay.of('to-ardour').some((e) => e.bytes[5] === 0x01), { what: 'the greeting, which no Ardour hears' });

  // Each Ardour loads the session as saved, Snare not muted: its Mute LED
  // goes out on the page (lit by the Ardour before), and a press of it
  // mutes Snare in Ardour, which Ardour takes only from a surface it has
  // turned on.
  const muteLit = () => run.driver.exec(`return document.querySelector('${strip(1, 'mute')}').dataset.lit === 'true'`);
  for (const round of ['started', 'started again']) {
    const ardour = await startArdour(jack, sessionDir, 'zoduraz', { connected: queried(relay) });
    try {
      await showsArdour(p, `Ardour's tracks on the page once Ardour ${round}`);
      await waitFor(async () => !(await muteLit()), { what: `Mute of strip 2 out once Ardour ${round}` });
      await clickOn(run.driver, strip(1, 'mute'));
      await waitFor(() => ardour.track('Snare').mute === true, { what: `Mute of Snare in Ardour ${round}` });
      await waitFor(muteLit, { what: `Mute of strip 2 lit by Ardour ${round}` });
    } catch (e) {
      throw new Error(`${e.message}; ${seen(relay)}\nArdour said: ${ardour.output().slice(-3000)}`);
    } finally {
      await ardour.stop();
    }
  }
}));
