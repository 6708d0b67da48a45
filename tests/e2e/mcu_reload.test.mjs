// An MCU surface whose page's web process ended, in the real program. The
// workstation (the npm rtpmidi one, playing a Mackie Control host) turns
// the surface on and sets it once, names, faders and LEDs, then sends only
// what changes, and ignores the greeting of the page that comes back, as
// Ardour does. The page loaded again shows the surface as the workstation
// last set it, what changed while no page drew it included, and the
// operator's first move of a fader starts where the workstation's fader
// stands, not from the bottom of a blank strip.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { logText, waitFor } from './lib/harness.mjs';
import { webProcess } from './lib/memory.mjs';
import { profileWith, startNpmWorkstation, ui } from './lib/mcu.mjs';
import { dragBy, KEY, newSession, PAGE_ENDS, sendKeysTo } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';
import { limitWithMargin } from './lib/slack.mjs';

const ascii = (s) => [...s].map((c) => c.charCodeAt(0));
const lcd = (offset, text) => [0xf0, 0x00, 0x00, 0x66, 0x14, 0x12, offset, ...ascii(text), 0xf7];
const bend = (strip, v) => [0xe0 | strip, v & 0x7f, (v >> 7) & 0x7f];
const note = (n, on) => [0x90, n, on ? 0x7f : 0];
const strip = (i) => `[data-testid="mcu-strip"][data-strip="${i}"]`;

// What the workstation shows the surface once it is on: eight names, four
// faders (0, -10, +5 and -30 dB by the surface's law) and four LEDs (Select
// of strip 1, Mute of 2, Solo of 3, Rec of 4).
const STRIP_1_AT = 12288;
const SHOWN = [
  lcd(0, ['Kick', 'Snare', 'Bass', 'Keys', 'Vox', 'FX', 'Guitar', 'Room'].map((n) => n.padEnd(7)).join('')),
  bend(0, STRIP_1_AT),
  bend(1, 6910),
  bend(3, 14335),
  bend(7, 2185),
  note(24, true),
  note(17, true),
  note(10, true),
  note(3, true),
];

// Every strip as the operator sees it: name, fader readout, lit buttons.
const shown = (d) =>
  d.exec(`return Array.from(document.querySelectorAll('[data-testid="mcu-strip"]')).map((s) => [
    s.querySelector('[data-testid="mcu-name"]').textContent,
    s.querySelector('.fdr-val').textContent.trim(),
    Array.from(s.querySelectorAll('.mcu-btn')).filter((b) => b.dataset.lit === 'true').map((b) => b.dataset.testid.slice(8)).join(' '),
  ])`);

const BEFORE = [
  ['Kick', '+0 dB', 'sel'],
  ['Snare', '-10 dB', ''],
  ['Bass 2', '-20 dB', 'solo'],
  ['Keys', '+5 dB', 'rec'],
  ['Vox', '+10 dB', ''],
  ['FX', '−∞ dB', ''],
  ['Guitar', '−∞ dB', ''],
  ['Room', '-30 dB', ''],
];
// What changed while the page was gone: strip 8 renamed, its Rec lit.
const AFTER = BEFORE.map((s, i) => (i === 7 ? ['Amb', s[1], 'rec'] : s));

async function waitShown(d, expected, what, timeout = 10000) {
  let last = null;
  await waitFor(async () => JSON.stringify((last = await shown(d))) === JSON.stringify(expected), { timeout, interval: 100, what }).catch((e) => {
    throw new Error(`${e.message}; shown: ${JSON.stringify(last)}`);
  });
}

for (const end of PAGE_ENDS) {
  test(`${end.what}: the page loaded again shows the MCU surface as its workstation last set it, and a drag starts where its fader stands`, scoped(async ({ makeProfile, launch, defer }) => {
    const daw = await startNpmWorkstation('Node DAW', null, { MACKIE: 'late', MACKIE_STATE: JSON.stringify(SHOWN) });
    defer(() => daw.stop());
    const host = `127.0.0.1:${daw.port}`;
    const profile = profileWith(makeProfile(), [['mcu-s', host, 'Zoduraz Test']]);
    const run = await launch(profile);
    const d = run.driver;
    const p = ui(d);
    await p.waitStatus(`${host} · Live`, 20000);
    await waitFor(() => daw.events.some((e) => e.ev === 'stream'), { what: 'stream at the workstation' });
    daw.openMackie();
    await waitFor(() => daw.events.some((e) => e.ev === 'mackie-on'), { timeout: 10000, what: 'the surface turned on by the workstation' });

    // Then only changes: strip 3 renamed, its fader moved, Mute of strip 2
    // off; and the operator puts strip 5's fader at the top.
    for (const m of [lcd(14, 'Bass 2 '), bend(2, 3886), note(17, false)]) daw.send(m);
    await sendKeysTo(d, `${strip(4)} [role="slider"]`, [KEY.Home], { what: 'fader 5' });
    await waitFor(() => daw.midi().some((m) => m[0] === 0xe4 && m[1] === 0x7f && m[2] === 0x7f), { what: 'fader 5 at the workstation' });
    await waitShown(d, BEFORE, 'the strips as the workstation set them');
    // The workstation invites the surface back on the session it has.
    await waitFor(() => daw.events.some((e) => e.ev === 'invited-back'), { what: "the workstation's invitation back answered" });
    const streams = daw.events.filter((e) => e.ev === 'stream').length;

    const web = webProcess(run.app.pid);
    assert.ok(web, "the program's web process");
    process.kill(web, end.signal);
    // A change that no page draws.
    for (const m of [lcd(49, 'Amb    '), note(7, true)]) daw.send(m);
    await waitFor(() => logText(profile).includes(end.logged), { timeout: 45000, interval: 100, what: 'the page ended' });
    await newSession(d);
    const back = Date.now();
    await waitShown(d, AFTER, 'the page loaded again showing the surface as the workstation last set it', limitWithMargin(3000, 3000));
    const tookMs = Date.now() - back;
    await p.waitStatus(`${host} · Live`, 5000);
    assert.equal(daw.events.filter((e) => e.ev === 'stream').length, streams, 'the same session at the workstation');

    // The operator nudges strip 1's fader up by 20 px.
    const from = daw.midi().length;
    await dragBy(d, `${strip(0)} .fdr-cap`, -20, 200);
    const bends = () => daw.midi().slice(from).filter((m) => m[0] === 0xe0).map((m) => (m[2] << 7) | m[1]);
    const touch = (velocity) => daw.midi().slice(from).some((m) => m[0] === 0x90 && m[1] === 0x68 && m[2] === velocity);
    await waitFor(() => bends().length > 0 && touch(0), { what: 'the drag of fader 1 at the workstation' });
    const [first, last] = [bends()[0], bends().at(-1)];
    assert.ok(first >= STRIP_1_AT - 50 && first <= last && last - STRIP_1_AT < 3000,
      `the drag from ${STRIP_1_AT} went out as ${JSON.stringify(bends())} (the page back after ${tookMs} ms)`);
    assert.ok(touch(0x7f), 'the touch of fader 1 at the workstation');
    assert.equal(run.app.exitCode, null);
  }));
}
