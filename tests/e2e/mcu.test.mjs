// The MIDI MCU mode in the real program: a surface plays a Mackie Control
// device for a scripted AppleMIDI workstation on loopback (tests/peers/applemidi).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from './lib/harness.mjs';
import { drive, profileWith, startNpmWorkstation, ui } from './lib/mcu.mjs';
import { KEY, clickOn, sendKeysTo } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';
import { startRawPeer } from '../peers/applemidi/raw_peer.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const GREETING = [0xf0, 0x00, 0x00, 0x66, 0x14, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xf7];

const ascii = (s) => [...s].map((c) => c.charCodeAt(0));

// The program with one MCU surface for the workstation at `host`, once the
// surface shows it Live.
async function liveSurface({ makeProfile, launch }, [id, host, label]) {
  const run = await launch(profileWith(makeProfile(), [[id, host, label]]));
  const p = ui(run.driver);
  await p.waitStatus(`${host} · Live`, 20000);
  return { d: run.driver, p, run };
}

test('an MCU surface connects to a workstation, follows its MIDI and sends the operator\'s moves', scoped(async (ctx) => {
  const { defer } = ctx;
  const peer = await startRawPeer({ name: 'Raw DAW' });
  defer(() => peer.close());
  const host = `127.0.0.1:${peer.port}`;
  const { d, p, run } = await liveSurface(ctx, ['mcu-a', host, 'Studio <A>']);
  // Invited from the first slot's control port, then from its data port,
  // with the surface's label as the session name.
  const inv = peer.packets.filter((x) => x.kind === 'IN');
  assert.deepEqual(
    inv.slice(0, 2).map((x) => [x.socket, x.from, x.name]),
    [
      ['control', run.rtpPortBase, 'Studio <A>'],
      ['data', run.rtpPortBase + 1, 'Studio <A>'],
    ],
  );
  await waitFor(() => peer.midi.some((m) => m.length === GREETING.length && m.every((b, i) => b === GREETING[i])), {
    what: 'Mackie greeting',
  });

  // The workstation drives the surface.
  peer.send([0xe0, 0x7f, 0x7f]);
  peer.send([0x90, 0x18, 0x7f]);
  peer.send([0xd0, 0x0c]);
  peer.send([0xf0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, ...ascii('Kick   <b>Sn'), 0xf7]);
  const strips = await waitFor(
    () => p.strips().then((s) => (s[0].readout === '+10 dB' && s[0].sel && s[0].meter === 12 && s[1].name === '<b>Sn' ? s : null)),
    { what: 'strips driven by the workstation' },
  );
  assert.equal(strips[0].name, 'Kick');
  assert.equal(strips[1].html, '&lt;b&gt;Sn');
  assert.equal(strips[2].name, '—');

  // A button press goes out as note on then off; the LED waits for the answer.
  await clickOn(d, '[data-testid="mcu-strip"][data-strip="2"] [data-testid="mcu-btn-mute"]');
  await waitFor(
    () => {
      const notes = peer.midi.filter((m) => m[0] === 0x90 && m[1] === 18);
      return notes.length >= 2 && notes[0][2] === 127 && notes[1][2] === 0;
    },
    { what: 'Mute of strip 3 pressed and released' },
  );
  // A fader moved by keyboard goes out as pitch bend on its channel.
  await sendKeysTo(d, '[data-testid="mcu-strip"][data-strip="3"] [role="slider"]', [KEY.Home], { what: 'fader 4' }); // +10 dB
  await waitFor(() => peer.midi.some((m) => m[0] === 0xe3 && m[1] === 0x7f && m[2] === 0x7f), { what: 'pitch bend on channel 4' });

  // Disconnect says BY on the control port.
  await clickOn(d, '.disconnect-btn');
  await waitFor(() => peer.packets.some((x) => x.kind === 'BY' && x.socket === 'control'), { what: 'BY' });
  await p.waitStatus('Disconnected');
  assert.deepEqual((await p.strips()).map((s) => s.name), new Array(8).fill('—'));
}));

test('a 33rd MCU surface shows that the table is full', scoped(async ({ makeProfile, launch, defer }) => {
  const peer = await startRawPeer({ answer: false });
  defer(() => peer.close());
  const host = `127.0.0.1:${peer.port}`;
  const ids = Array.from({ length: 33 }, (_, i) => `mcu-${String(i).padStart(2, '0')}`);
  const profile = profileWith(makeProfile(), ids.map((id) => [id, host, id]));
  const run = await launch(profile);
  const d = run.driver;
  const p = ui(d);
  await waitFor(() => d.find(`.core-tab[data-core-id="${ids[32]}"]`), { timeout: 20000, what: 'last tab' });
  await d.exec(`document.querySelector('.core-tab[data-core-id="${ids[32]}"]').click()`);
  await waitFor(() => d.find(`[data-testid="zoduraz-page"][data-core-id="${ids[32]}"]`), { what: 'its page' });
  await p.waitStatus('Max 32 MCU connections reached');
}));

test('an MCU surface works with a workstation on the npm rtpmidi package', scoped(async (ctx) => {
  const { defer } = ctx;
  const daw = await startNpmWorkstation('Node DAW');
  defer(() => daw.stop());
  const host = `127.0.0.1:${daw.port}`;
  const { d, p } = await liveSurface(ctx, ['mcu-n', host, 'Zoduraz Test']);
  // The package keeps the name's terminating NUL.
  await waitFor(() => daw.events.some((e) => e.ev === 'stream' && e.name.replace(/\0+$/, '') === 'Zoduraz Test'), { what: 'stream named after the surface' }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(daw.events)}`);
  });
  await waitFor(() => daw.midi().some((m) => m[0] === 0xf0 && m[5] === 0x01 && m.at(-1) === 0xf7), { what: 'Mackie greeting at the workstation' });

  // The workstation's messages reach the strips (it sends only after its own clock sync).
  await drive(daw, [0xe1, 0x7f, 0x7f], () => p.strips().then((s) => s[1].readout === '+10 dB'), 'fader 2 at the top');
  await drive(daw, [0x90, 0x19, 0x7f], () => p.strips().then((s) => s[1].sel), 'Select of strip 2 lit');

  // Notes flow the other way too.
  await clickOn(d, '[data-testid="mcu-strip"][data-strip="0"] [data-testid="mcu-btn-solo"]');
  await waitFor(() => daw.midi().some((m) => m[0] === 0x90 && m[1] === 8 && m[2] === 127), { what: 'Solo press at the workstation' });

  // Disconnect ends the workstation's stream.
  await clickOn(d, '.disconnect-btn');
  await waitFor(() => daw.events.some((e) => e.ev === 'removed'), { what: 'stream removed' });
}));

// A workstation started or restarted while the surface is connected opens
// its Mackie Control port after the session is up: the greeting is long gone,
// so it asks with the device query, and the surface answers with its
// connection query; the workstation replies, the surface confirms, and the
// workstation turns the surface on and shows its names and faders, with no
// Disconnect and Connect by the operator.
test('a workstation that opens its Mackie Control port after the surface is Live turns the surface on', scoped(async (ctx) => {
  const { defer } = ctx;
  const daw = await startNpmWorkstation('Node DAW', null, { MACKIE: 'late' });
  defer(() => daw.stop());
  const host = `127.0.0.1:${daw.port}`;
  const { p } = await liveSurface(ctx, ['mcu-l', host, 'Zoduraz Test']);
  await waitFor(() => daw.events.some((e) => e.ev === 'stream'), { what: 'stream at the workstation' });
  daw.openMackie();
  await waitFor(() => daw.events.some((e) => e.ev === 'mackie-on'), { timeout: 10000, what: 'the surface turned on by the workstation' }).catch((e) => {
    throw new Error(`${e.message}; the workstation received ${JSON.stringify(daw.midi())}`);
  });
  assert.deepEqual(daw.midi().find((m) => m[0] === 0xf0 && m[5] !== 0x03), GREETING, 'the answer to the device query');
  await waitFor(() => p.strips().then((s) => s[0].name === 'Kick' && s[0].readout === '+10 dB'), { what: 'the workstation\'s name and fader on strip 1' });
}));

// The workstation invites the surface back on the session it already has
// (same ports, same SSRC) while the operator keeps pressing a button, one
// press every 15 ms: every press reaches it, the status stays Live and the
// strips keep what the workstation set.
test('an npm rtpmidi workstation that invites the surface back loses no press and keeps the strips', scoped(async (ctx) => {
  const { defer } = ctx;
  const daw = await startNpmWorkstation('Node DAW', null, { INVITE_BACK: 'on-request' });
  defer(() => daw.stop());
  const host = `127.0.0.1:${daw.port}`;
  const { d, p } = await liveSurface(ctx, ['mcu-b', host, 'Zoduraz Test']);
  await waitFor(() => daw.midi().some((m) => m[0] === 0xf0 && m[5] === 0x01 && m.at(-1) === 0xf7), { what: 'Mackie greeting at the workstation' });
  await drive(daw, [0xf0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, ...ascii('Kick'), 0xf7], () => p.strips().then((s) => s[0].name === 'Kick'), 'strip 1 named');
  await drive(daw, [0xe0, 0x7f, 0x7f], () => p.strips().then((s) => s[0].readout === '+10 dB'), 'fader 1 at the top');
  await drive(daw, [0x90, 0x18, 0x7f], () => p.strips().then((s) => s[0].sel), 'Select of strip 1 lit');

  // Solo of strip 1, pressed by the page's own clock; every status shown
  // meanwhile other than Live is kept.
  await d.exec(`
    const live = arguments[0];
    window.__presses = 0;
    window.__notLive = [];
    window.__pressing = setInterval(() => {
      document.querySelector('[data-testid="mcu-strip"][data-strip="0"] [data-testid="mcu-btn-solo"]').click();
      window.__presses += 1;
      const status = document.querySelector('[data-testid="zoduraz-page"] .surface-status .status-text')?.textContent.trim();
      if (status !== live) window.__notLive.push(status);
    }, 15);`, `${host} · Live`);
  await waitFor(() => daw.midi().some((m) => m[0] === 0x90 && m[1] === 8), { what: 'the first press at the workstation' });
  daw.inviteBack();
  await waitFor(() => daw.events.some((e) => e.ev === 'invited-back'), { timeout: 10000, what: 'the workstation\'s invitation answered on both ports' });
  await new Promise((r) => setTimeout(r, 500));
  const { presses, notLive } = await d.exec(`clearInterval(window.__pressing); return { presses: window.__presses, notLive: window.__notLive };`);
  const solo = (velocity) => daw.midi().filter((m) => m[0] === 0x90 && m[1] === 8 && m[2] === velocity).length;
  await waitFor(() => solo(127) >= presses && solo(0) >= presses, { timeout: 5000, what: 'every press at the workstation' }).catch(() => {});
  assert.deepEqual([solo(127), solo(0)], [presses, presses], 'presses and releases at the workstation');
  assert.deepEqual(notLive, []);
  const strips = await p.strips();
  assert.deepEqual([strips[0].name, strips[0].readout, strips[0].sel], ['Kick', '+10 dB', true]);

  // Disconnect still ends the workstation's stream.
  await clickOn(d, '.disconnect-btn');
  await waitFor(() => daw.events.some((e) => e.ev === 'removed'), { what: 'stream removed' });
}));
