// The meters of the MCU page in the real window, driven by a workstation on
// the npm rtpmidi package: what the operator sees of each strip's meter, in
// both meter designs.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from './lib/harness.mjs';
import { profileWith, startNpmWorkstation, ui } from './lib/mcu.mjs';
import { KEY, MENU, chooseMenuEntry, clickOn, pressKeys, waitGone, waitPresent } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';

// The program with one MCU surface for the workstation at `host`, once the
// surface shows it Live.
async function liveSurface({ makeProfile, launch }, [id, host, label]) {
  const run = await launch(profileWith(makeProfile(), [[id, host, label]]));
  await ui(run.driver).waitStatus(`${host} · Live`, 20000);
  return run.driver;
}

// What the window shows of the meters of the first four strips: the slot's
// box, and for each lit segment (or the bar's fill) its box, whether it lies
// inside the slot and inside the strip, and whether the point in its middle
// shows it (nothing clipped or drawn over it).
const METERS = `
  const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
  return [...document.querySelectorAll('[data-testid="mcu-strip"]')].slice(0, 4).map((strip) => {
    const slot = strip.querySelector('[data-testid="mcu-meter"]');
    const s = slot.getBoundingClientRect();
    const st = strip.getBoundingClientRect();
    const lit = [...slot.querySelectorAll('.meter-seg.lit, .mfill')].map((el) => {
      const r = el.getBoundingClientRect();
      const shown = r.width > 0 && r.height > 0 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
      return { top: r.top, bottom: r.bottom, left: r.left, height: r.height, inSlot: inside(r, s), inStrip: inside(r, st), shown };
    }).sort((a, b) => a.top - b.top);
    return { level: Number(slot.dataset.level), slot: { top: s.top, bottom: s.bottom, height: s.height }, lit };
  });`;

// The bar's level in dB for each of the workstation's 0-12 steps, and the
// bar meter's law: the share of the bar's height that level fills.
const STEP_DB = [-160, -60, -50, -40, -30, -20, -14, -10, -8, -6, -4, -2, 0];
function barShare(db) {
  const r = db + 18;
  if (!Number.isFinite(r) || r <= -40) return 0;
  return r >= 0 ? Math.min(1, 0.75 + (r / 18) * 0.25) : Math.max(0, 0.75 * (1 + r / 40));
}

test('MCU meters driven by an npm rtpmidi workstation show every lit segment inside the strip, in both designs', scoped(async (ctx) => {
  const { defer } = ctx;
  const daw = await startNpmWorkstation('Node DAW');
  defer(() => daw.stop());
  const host = `127.0.0.1:${daw.port}`;
  const d = await liveSurface(ctx, ['mcu-m', host, 'Meters']);
  await waitFor(() => daw.midi().some((m) => m[0] === 0xf0 && m[5] === 0x01 && m.at(-1) === 0xf7), { what: 'Mackie greeting at the workstation' });

  // Sets strips 1 to 4 to `levels` by channel pressure; gives what the window shows.
  async function meters(levels) {
    let shown;
    await waitFor(
      async () => {
        shown = await d.exec(METERS);
        if (shown.every((m, i) => m.level === levels[i])) return true;
        levels.forEach((level, strip) => daw.send([0xd0, (strip << 4) | level]));
        return false;
      },
      { interval: 300, timeout: 15000, what: `meters at ${levels.join(', ')}` },
    );
    return shown;
  }

  // Every strip rises and falls through 0, 1, 7 and 12.
  const rounds = [[5, 1, 7, 12], [0, 7, 1, 12], [12, 1, 7, 0]];
  for (const levels of rounds) {
    for (const [i, m] of (await meters(levels)).entries()) {
      const what = `segments, strip ${i + 1} at ${levels[i]}: ${JSON.stringify(m)}`;
      assert.equal(m.lit.length, levels[i], what);
      assert.equal(m.lit.filter((l) => l.inSlot && l.inStrip && l.shown).length, levels[i], what);
      // One above the other, in one column, stacked from the slot's foot.
      for (let k = 1; k < m.lit.length; k++) {
        assert.ok(m.lit[k].top >= m.lit[k - 1].bottom - 0.5 && Math.abs(m.lit[k].left - m.lit[0].left) < 0.5, what);
      }
      if (m.lit.length > 0) assert.ok(Math.abs(m.lit.at(-1).bottom - m.slot.bottom) <= 1, what);
    }
  }

  // The bar design: one fill per strip, inside the slot, as high as the law says.
  await chooseMenuEntry(d, MENU.configuration);
  await waitPresent(d, '[data-testid="config-drawer"]', 'configuration drawer');
  await clickOn(d, 'input[name="cfg-meter-design"][value="bar"]', 'Bar graph');
  await pressKeys(d, [KEY.Escape]);
  await waitGone(d, '[data-testid="config-drawer"]', 'configuration drawer closed');
  for (const levels of [[12, 1, 7, 0], [0, 12, 1, 7]]) {
    for (const [i, m] of (await meters(levels)).entries()) {
      const what = `bar, strip ${i + 1} at ${levels[i]}: ${JSON.stringify(m)}`;
      assert.equal(m.lit.length, 1, what);
      const [fill] = m.lit;
      const share = barShare(STEP_DB[levels[i]]);
      assert.ok(Math.abs(fill.height - share * (m.slot.height - 4)) <= 1.5, what);
      if (share > 0) {
        assert.ok(fill.inSlot && fill.inStrip && fill.shown, what);
        assert.ok(Math.abs(fill.bottom - (m.slot.bottom - 2)) <= 1, what);
      }
    }
  }
}));
