// The Ember+ link in the real program: Ember+ surfaces against the providers
// of tests/peers/ember (emberplus-connection's EmberServer with a DHD-like
// and a Lawo-like tree), driven through the surface page and the console.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { makeProfile, waitFor } from './lib/harness.mjs';
import { clickOn, KEY, onEl, pressKeys, ref, start, typeInto, waitPresent, SOURCE_DIR } from './lib/page.mjs';
import { startPeer } from './lib/peer.mjs';

const PROVIDER = path.join(SOURCE_DIR, 'tests/peers/ember/provider.js');
const PAGE = '[data-testid="zoduraz-page"]';

function status(d) {
  return onEl(d, `${PAGE} .dhd-status .status-text`, 'el.textContent.trim()');
}

async function waitStatus(d, expected, timeout = 20000) {
  let last = '';
  await waitFor(
    async () => {
      last = await status(d);
      return last === expected;
    },
    { timeout, what: `status "${expected}"` },
  ).catch((e) => {
    throw new Error(`${e.message} (last: "${last}")`);
  });
}

function strips(d) {
  return d.exec(`return Array.from(document.querySelectorAll('[data-testid="console-view"] .channel-strip')).map((s) => ({
      label: s.querySelector('.fader-select').selectedOptions[0]?.textContent.trim(),
      level: Number(s.querySelector('[role="slider"]').getAttribute('aria-valuenow')),
      on: s.querySelector('.cs-btn[data-kind="on"]').getAttribute('aria-pressed'),
    }));`);
}

// A new surface tab in the Ember+ mode, connected to `addr`.
async function emberSurface(d, addr) {
  await clickOn(d, '.add-tab', 'add button');
  const id = await waitFor(() => d.exec(`return document.querySelector('.core-tab.active')?.dataset.coreId`), {
    what: 'new tab',
  });
  await waitPresent(d, `${PAGE}[data-core-id="${id}"]`, 'surface page');
  await clickOn(d, `${PAGE} select.cfg-select option[value="ember"]`, 'mode ember');
  await typeInto(d, `${PAGE} .cfg-ip`, addr);
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  return id;
}

test('an Ember+ surface on a DHD-like core: live with its labels, writes arrive, updates move the faders', async () => {
  const core = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '4']);
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  try {
    await emberSurface(d, core.addr);
    await waitStatus(d, `${core.addr} · Live · 4 ch`);
    const shown = await waitFor(
      () => strips(d).then((s) => (s.length === 4 && s.every((x) => x.label?.startsWith('DHD')) ? s : null)),
      { what: 'four strips' },
    );
    assert.deepEqual(
      shown.map((s) => [s.label, s.level, s.on]),
      [
        ['DHD 1', -10, 'true'],
        ['DHD 2', -11, 'false'],
        ['DHD 3', -12, 'true'],
        ['DHD 4', -13, 'false'],
      ],
    );
    // No meters in this mode.
    assert.equal(await d.exec(`return document.querySelectorAll('.channel-strip .meter-seg').length`), 0);

    // Strip 1's fader moved up two steps: both reach the core as its set.
    const slider = await d.find('.channel-strip[data-strip-idx="0"] [role="slider"]');
    await d.exec('arguments[0].focus();', ref(slider));
    await pressKeys(d, [KEY.ArrowUp, KEY.ArrowUp]);
    const sets = await waitFor(() => {
      const s = core.of('set').filter((e) => e.path === '1.2.0.2');
      return s.length >= 2 ? s : null;
    }, { what: 'sets of fader 1' });
    assert.deepEqual(sets.map((e) => e.value), [-9.5, -9]);
    await waitFor(() => strips(d).then((s) => s[0].level === -9), { what: 'fader 1 at -9' });

    // ON of strip 2 written to the core's own switch.
    await clickOn(d, '.channel-strip[data-strip-idx="1"] .cs-btn[data-kind="on"]', 'ON 2');
    await waitFor(() => core.of('set').some((e) => e.path === '1.2.1.3' && e.value === true), { what: 'set of ON 2' });
    await waitFor(() => strips(d).then((s) => s[1].on === 'true'), { what: 'ON 2 lit' });

    // A change made at the core moves the fader on screen.
    core.control('update 1.2.3.2 -7');
    await waitFor(() => strips(d).then((s) => s[3].level === -7), { what: 'fader 4 at -7' });
  } finally {
    await run.stop();
    await core.stop();
    profile.remove();
  }
});

test('an Ember+ surface on a Lawo-like core: ON goes through the configured MF key', async () => {
  const core = await startPeer(PROVIDER, ['--tree', 'lawo', '--channels', '40']);
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  try {
    await emberSurface(d, core.addr);
    await waitStatus(d, `${core.addr} · Live · 40 ch`);
    const shown = await waitFor(() => strips(d).then((s) => (s[0]?.label === 'Lawo 1' ? s : null)), { what: 'strips' });
    assert.equal(shown.length, 24);
    assert.equal(shown[0].level, -10);
    assert.equal(shown[0].on, 'false');

    await clickOn(d, '.channel-strip[data-strip-idx="0"] .cs-btn[data-kind="on"]', 'ON 1');
    const presses = await waitFor(() => {
      const s = core.of('set');
      return s.length >= 2 ? s : null;
    }, { what: 'MF3 pressed and released' });
    assert.deepEqual(
      presses.map((e) => [e.path, e.value]),
      [
        ['1.2.0.5.3.1', true],
        ['1.2.0.5.3.1', false],
      ],
    );
    await waitFor(() => strips(d).then((s) => s[0].on === 'true'), { what: 'ON 1 lit' });
    // Only the two configured keys were ever asked for.
    for (const g of core.of('getdir')) {
      const parts = g.path.split('.');
      if (parts.length === 5 && parts[3] === '5') assert.ok(['3', '4'].includes(parts[4]), g.path);
    }
  } finally {
    await run.stop();
    await core.stop();
    profile.remove();
  }
});
