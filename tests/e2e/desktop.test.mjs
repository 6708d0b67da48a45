// The Desktop mixer in the real program against a private PulseAudio server
// (tests/peers/pulse): the default "desktop-1" surface mixes the server's
// inputs, the console's fader, ON and PFL keys act on the real outputs, the
// strips' meters follow the tones played in, the Audio tab routes PFL and
// reports a missing PGM device, the mix survives a restart, the surface
// comes back after its audio server was killed, and an audio server that
// never answers holds up no other command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';

import { VERSION, seedSettings, waitFor } from './lib/harness.mjs';
import { MENU, chooseMenuEntry, clickOn, dictionary, dragBy, waitPresent, waitStored } from './lib/page.mjs';
import { startPulse } from './lib/pulse.mjs';
import { scoped } from './lib/scope.mjs';

const PAGE = '[data-testid="zoduraz-page"][data-core-id="desktop-1"]';
const STRIP = (i) => `${PAGE} [data-testid="console-view"] .channel-strip[data-strip-idx="${i}"]`;
const AUDIO = '[data-testid="config-audio"]';

// Tones of the two inputs, in dBFS.
const MIC_DB = -12;
const LINE_DB = -20;

/** A server with a PGM and a phones output and two inputs playing tones. */
async function studio() {
  return furnish(await startPulse());
}

// The program started on a fresh profile (its settings seeded with
// `settings`, when given) beside a studio's audio server of the test's own,
// both ended with the test.
async function inStudio({ makeProfile, start, defer }, settings) {
  const pulse = await studio();
  defer(() => pulse.stop());
  const profile = makeProfile();
  if (settings) seedSettings(profile, settings);
  const run = await start(profile, { env: pulse.env });
  return { pulse, profile, run };
}

function furnish(p) {
  p.sink('pgm', 'Studio PGM');
  p.sink('phones', 'Phones');
  p.pactl('set-default-sink', 'pgm');
  p.input('mic', 'Mic');
  p.input('line', 'Line');
  p.tone('mic_feed', 440, MIC_DB);
  p.lineTone = p.tone('line_feed', 1000, LINE_DB);
  return p;
}

function statusText(d) {
  return d.exec(`return document.querySelector(arguments[0] + ' .surface-status .status-text')?.textContent.trim() ?? ''`, PAGE);
}

async function waitStatus(d, pred, what) {
  let last = '';
  try {
    return await waitFor(async () => {
      last = await statusText(d);
      return pred(last) ? last : null;
    }, { timeout: 20000, what });
  } catch (e) {
    throw new Error(`${e.message} (status: "${last}")`);
  }
}

const live = (d) => waitStatus(d, (t) => t.startsWith('Studio PGM · 48 kHz') && t.endsWith('· 2 ch'), 'desktop-1 live');

/** Label, fader level and keys of the console's strip `i`. */
function strip(d, i) {
  return d.exec(`const s = document.querySelector(arguments[0]);
    if (!s) return null;
    const f = s.querySelector('[role="slider"]');
    return { label: s.querySelector('.fader-select').selectedOptions[0]?.textContent.trim(),
             level: Number(f.getAttribute('aria-valuenow')),
             on: s.querySelector('.cs-btn[data-kind="on"]').getAttribute('aria-pressed') === 'true',
             pfl: s.querySelector('.cs-btn[data-kind="pfl"]').getAttribute('aria-pressed') === 'true' };`, STRIP(i));
}

async function press(d, i, kind, want) {
  await clickOn(d, `${STRIP(i)} .cs-btn[data-kind="${kind}"]`, `${kind} of strip ${i}`);
  await waitFor(async () => (await strip(d, i))[kind] === want, { what: `${kind} of strip ${i} ${want ? 'lit' : 'dark'}` });
}

/** Drags the fader cap of strip `i` by `dy` pixels and gives the level it then shows. */
async function dragFader(d, i, dy) {
  const before = (await strip(d, i)).level;
  await dragBy(d, `${STRIP(i)} .fdr-cap`, dy, 150);
  return waitFor(async () => {
    const s = await strip(d, i);
    return s.level !== before ? s.level : null;
  }, { what: `fader of strip ${i} moved` });
}

/**
 * The levels [L, R] in dBFS that the bar meter of strip `i` shows, read off
 * the height of its two bars (the bar law: -18 dBFS at 0.75 of the height,
 * 18 dB above it to the top, 40 dB below it to the bottom; -Infinity for
 * an empty bar).
 */
async function meterOf(d, i) {
  const shares = await d.exec(`const s = document.querySelector(arguments[0]);
    return s ? [...s.querySelectorAll('svg.bar-meter rect.mfill')].map((r) =>
      r.style.transform.startsWith('scaleY(') ? Number(r.style.transform.slice(7, -1)) : NaN) : null;`, STRIP(i));
  if (!shares || shares.length !== 2 || shares.some(Number.isNaN)) return null;
  return shares.map((p) => (p <= 0 ? -Infinity : p >= 0.75 ? -18 + ((p - 0.75) / 0.25) * 18 : -18 - 40 * (1 - p / 0.75)));
}

/** Waits until both bars of strip `i` show `db` within 1.5 dB (-Infinity: empty). */
async function waitMeter(d, i, db, what) {
  let last;
  try {
    return await waitFor(async () => {
      last = await meterOf(d, i);
      const near = (v) => (db === -Infinity ? v === -Infinity : Math.abs(v - db) <= 1.5);
      return last && last.every(near) ? last : null;
    }, { timeout: 15000, interval: 100, what });
  } catch (e) {
    throw new Error(`${e.message}; the meter shows ${JSON.stringify(last)}, wanted ${db}`);
  }
}

async function openAudioTab(d) {
  await chooseMenuEntry(d, MENU.configuration);
  await clickOn(d, '[data-testid="config-drawer"] [role="tab"][data-tab="audio"]', 'Audio tab');
  await waitPresent(d, AUDIO, 'Audio tab');
}

function audioLines(d) {
  return d.exec(`return [...document.querySelectorAll(arguments[0] + ' p.status')].map((p) =>
      [[...p.classList].filter((c) => !c.startsWith('svelte-')).join(' '), p.textContent.trim()]);`, AUDIO);
}

function selectOptions(d, id) {
  return d.exec(`return [...document.getElementById(arguments[0]).options].map((o) =>
      ({ value: o.value, text: o.textContent.trim(), selected: o.selected, disabled: o.disabled }));`, id);
}

test('desktop-1 mixes the inputs: the console fader, ON and PFL act on the real outputs; PFL routed from the Audio tab', scoped(async (scope) => {
  const { pulse, run } = await inStudio(scope);
  const d = run.driver;
  await live(d);
  assert.match(await d.exec(`return document.querySelector(arguments[0] + ' .surface-status').className`, PAGE), /\bok\b/);
  // The inputs in the server's order, the master last; inputs start OFF at 0 dB.
  const strips = await waitFor(async () => {
    const s = await Promise.all([0, 1, 2].map((i) => strip(d, i)));
    return s.every((x) => x?.label) ? s : null;
  }, { what: 'three strips' });
  assert.deepEqual(strips, [
    { label: 'Mic', level: 0, on: false, pfl: false },
    { label: 'Line', level: 0, on: false, pfl: false },
    { label: 'Master', level: 0, on: true, pfl: false },
  ]);
  await pulse.waitLevel('pgm', -Infinity, 'PGM silent while every input is off');

  // ON puts the Mic on PGM at its own level; the fader takes it down by what it shows.
  await press(d, 0, 'on', true);
  await pulse.waitLevel('pgm', MIC_DB, 'Mic on PGM');
  const level = await dragFader(d, 0, 60);
  assert.ok(level < -3 && level > -40, `fader moved to ${level} dB`);
  await pulse.waitLevel('pgm', MIC_DB + level, 'Mic on PGM through its fader');
  await press(d, 0, 'on', false);
  await pulse.waitLevel('pgm', -Infinity, 'PGM silent with the Mic off');

  // PFL plays on the device chosen in the Audio tab, whatever ON says, never on PGM.
  await openAudioTab(d);
  const pfl = await waitFor(async () => {
    const list = await selectOptions(d, 'cfg-pfl');
    return list.length > 1 ? list : null;
  }, { what: 'device list' });
  assert.deepEqual(pfl.map((o) => [o.text, o.disabled]), [
    ['None', false],
    ['Idle · 48 kHz', false],
    ['Studio PGM · 48 kHz · PGM', true],
    ['Phones · 48 kHz', false],
    ['Feed Mic · 48 kHz', false],
    ['Feed Line · 48 kHz', false],
  ]);
  await clickOn(d, `${AUDIO} #cfg-pfl option[value="Phones"]`, 'PFL device Phones');
  await waitFor(async () => (await audioLines(d)).some(([c, t]) => c === 'status ok' && t === 'Phones · 48 kHz · 2 ch'), {
    what: 'PFL status line',
  });
  await waitStored(d, (s) => s.desktopOutputs?.pfl === 'Phones', 'PFL device stored');
  await d.exec(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))`);
  await press(d, 1, 'pfl', true);
  await pulse.waitLevel('phones', LINE_DB, 'Line on the PFL device');
  await pulse.waitLevel('pgm', -Infinity, 'PGM silent while only PFL is lit');
  await press(d, 1, 'pfl', false);
  await pulse.waitLevel('phones', -Infinity, 'PFL device silent again');
}));

test('a tone into a desktop input moves that strip\'s meter in the window to the tone\'s level', scoped(async (scope) => {
  const { pulse, run } = await inStudio(scope, { meterDesign: 'bar' });
  const d = run.driver;
  await live(d);
  await waitFor(async () => (await strip(d, 1))?.label === 'Line', { what: 'Line strip' });
  // The input meters are pre-fader: every strip is OFF and they still show
  // their tones; the master meters the programme, which is silent.
  await waitMeter(d, 0, MIC_DB, 'Mic meter at the Mic tone');
  await waitMeter(d, 1, LINE_DB, 'Line meter at the Line tone');
  await waitMeter(d, 2, -Infinity, 'Master meter empty while every input is off');
  // ON puts the Mic on the programme: the master follows it.
  await press(d, 0, 'on', true);
  await waitMeter(d, 2, MIC_DB, 'Master meter at the Mic tone');
  // A louder tone in place of the Line's raises its meter, and the first
  // tone back brings it down again. (One tone at a time: two tones of one
  // pitch add up to anything between their difference and their sum.)
  pulse.lineTone.stop();
  const loud = pulse.tone('line_feed', 1000, -6);
  await waitMeter(d, 1, -6, 'Line meter at the louder tone');
  loud.stop();
  pulse.lineTone = pulse.tone('line_feed', 1000, LINE_DB);
  await waitMeter(d, 1, LINE_DB, 'Line meter back at its first tone');
}));

test('an unknown stored PGM device: translated error in the Audio tab; choosing one starts the mixer', scoped(async (scope) => {
  const outputs = { bufferFrames: 0, pfl: '', pgm: 'Gone Device', pgmOnPfl: false };
  const { pulse, run } = await inStudio(scope, { desktopOutputs: outputs, lang: 'de' });
  const d = run.driver;
  const de = dictionary('de');
  const missing = de['desktop.errPgmMissing'].replace('{name}', 'Gone Device');
  await waitStatus(d, (t) => t === missing, 'pgm-missing on the surface page');
  await openAudioTab(d);
  await waitFor(async () => JSON.stringify(await audioLines(d)) === JSON.stringify([['status err', missing]]), {
    what: 'pgm-missing in the Audio tab',
  });
  // The stored name alone until the device list is in, then marked as not connected.
  const pgm = await waitFor(async () => {
    const list = await selectOptions(d, 'cfg-pgm');
    return list.length > 1 && list.at(-1).text !== 'Gone Device' ? list : null;
  }, { what: 'device list' });
  assert.deepEqual(pgm.at(-1), { value: 'Gone Device', text: `Gone Device — ${de['config.notConnected']}`, selected: true, disabled: false });
  assert.equal(pgm[0].text, `${de['config.systemDefault']} — Studio PGM`);

  await clickOn(d, `${AUDIO} #cfg-pgm option[value="Studio PGM"]`, 'PGM device');
  await live(d);
  await waitFor(async () => (await audioLines(d))[0]?.join(' ') === 'status ok Studio PGM · 48 kHz · 2 ch', { what: 'PGM status ok' });
  await waitStored(d, (s) => s.desktopOutputs?.pgm === 'Studio PGM', 'PGM device stored');
}));

test('fader and ON of a desktop strip survive a restart of the program', scoped(async (scope) => {
  let { pulse, profile, run } = await inStudio(scope);
  let d = run.driver;
  await live(d);
  await waitFor(async () => (await strip(d, 0))?.label === 'Mic', { what: 'Mic strip' });
  await press(d, 0, 'on', true);
  const level = await dragFader(d, 0, 40);
  assert.ok(level < 0, `fader moved to ${level} dB`);
  await waitStored(
    d,
    (s) => s.desktopMix?.['in:Mic']?.on === true && Math.abs(s.desktopMix['in:Mic'].fader - level) < 0.06,
    'mix stored',
  );

  run = await scope.restart(run, profile, { env: pulse.env });
  d = run.driver;
  await live(d);
  await waitFor(async () => {
    const s = await strip(d, 0);
    // The engine reports levels to 0.1 dB.
    return s?.label === 'Mic' && s.on && Math.abs(s.level - level) < 0.06;
  }, { what: 'Mic strip restored' });
  await pulse.waitLevel('pgm', MIC_DB + level, 'restored mix on PGM');
}));

test('without an audio server desktop-1 says there is no output and the rest of the page works', scoped(async ({ makeProfile, start }) => {
  const profile = makeProfile();
  const run = await start(profile, { env: { PULSE_SERVER: `unix:${profile.root}/no-server/native` } });
  const d = run.driver;
  await waitStatus(d, (t) => t === 'No audio output device found.', 'no-output on the surface page');
  assert.match(await d.exec(`return document.querySelector(arguments[0] + ' .surface-status').className`, PAGE), /\berr\b/);
  await openAudioTab(d);
  await waitFor(async () => JSON.stringify(await audioLines(d)) === JSON.stringify([['status err', 'No audio output device found.']]), {
    what: 'no-output in the Audio tab',
  });
  assert.deepEqual((await selectOptions(d, 'cfg-pgm')).map((o) => o.text), ['System default']);
}));

test('the audio server killed mid-session: the surface says the output is gone, and Connect brings it back once a server is there', scoped(async (scope) => {
  const { pulse, run } = await inStudio(scope);
  const d = run.driver;
  await live(d);
  await waitFor(async () => (await strip(d, 0))?.label === 'Mic', { what: 'Mic strip' });
  await pulse.kill();
  await waitStatus(d, (t) => t === 'The audio output device is no longer available.', 'desktop-1 reports the lost output');
  assert.match(await d.exec(`return document.querySelector(arguments[0] + ' .surface-status').className`, PAGE), /\berr\b/);

  pulse.restart();
  furnish(pulse);
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  await live(d);
  await waitFor(async () => (await strip(d, 0))?.label === 'Mic', { what: 'Mic strip again' });
  await press(d, 0, 'on', true);
  await pulse.waitLevel('pgm', MIC_DB, 'Mic on PGM after the server came back');
}));

test('an audio server that takes the connection and never answers holds up no other command', scoped(async ({ makeProfile, start, defer }) => {
  // The socket accepts every client and keeps it, silent.
  const profile = makeProfile();
  const socket = path.join(profile.root, 'silent-pulse');
  const held = new Set();
  defer(() => {
    for (const c of held) c.destroy();
  });
  const silent = net.createServer((c) => {
    held.add(c);
    c.on('error', () => {});
    c.on('close', () => held.delete(c));
  });
  defer(() => silent.close());
  await new Promise((resolve) => silent.listen(socket, resolve));
  const run = await start(profile, { env: { PULSE_SERVER: `unix:${socket}` } });
  const d = run.driver;
  // The surface says why the mixer did not start.
  await waitStatus(d, (t) => /did not answer/.test(t), 'desktop-1 reports the silent server');
  assert.match(await d.exec(`return document.querySelector(arguments[0] + ' .surface-status').className`, PAGE), /\berr\b/);

  // A connect starts an engine that waits for the server; a second connect
  // of the same surface has to stop that engine first, so it answers only
  // when the server's answer time is up. Meanwhile app_version, sent
  // after both, answers first: the connects run beside the page's calls.
  const got = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     const z = window.__ZODURAZ__;
     const t0 = performance.now();
     const order = [];
     const note = (name) => (value) => order.push({ name, ms: Math.round(performance.now() - t0), value });
     const first = z.invoke('desktop_connect', { coreId: 'desktop-1' }).then(note('connect'), note('connect failed'));
     const second = z.invoke('desktop_connect', { coreId: 'desktop-1' }).then(note('connect'), note('connect failed'));
     const version = z.invoke('app_version').then(note('app_version'), note('app_version failed'));
     Promise.all([first, second, version]).then(() => done(order));
     setTimeout(() => done({ timeout: order }), 30000);`,
  );
  assert.ok(Array.isArray(got), JSON.stringify(got));
  assert.deepEqual(got.map((o) => o.name).sort(), ['app_version', 'connect', 'connect']);
  const version = got.find((o) => o.name === 'app_version');
  const last = got.filter((o) => o.name === 'connect').at(-1);
  assert.equal(version.value, VERSION);
  assert.ok(last.ms >= 2000, `the second connect waited for the silent server (${last.ms} ms): ${JSON.stringify(got)}`);
  assert.ok(got.indexOf(version) < got.indexOf(last), `app_version answered before the slow connect: ${JSON.stringify(got)}`);
  await waitStatus(d, (t) => /did not answer/.test(t), 'desktop-1 reports the silent server again');
}));
