// The Ember+ link in the real program: Ember+ surfaces against the providers
// of tests/peers/ember (emberplus-connection's EmberServer with a DHD-like
// and a Lawo-like tree), driven through the surface page and the console.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { sleep, waitFor } from './lib/harness.mjs';
import { clickOn, consoleStrips, KEY, onEl, ref, sendKeysTo, typeInto, waitConsoleStrips, waitPresent, SOURCE_DIR } from './lib/page.mjs';
import { startPeer } from './lib/peer.mjs';
import { scoped } from './lib/scope.mjs';

const PROVIDER = path.join(SOURCE_DIR, 'tests/peers/ember/provider.js');
const PAGE = '[data-testid="zoduraz-page"]';

function status(d) {
  return onEl(d, `${PAGE} .surface-status .status-text`, 'el.textContent.trim()');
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

test('an Ember+ surface on a DHD-like core: live with its labels, writes arrive, updates move the faders', scoped(async ({ makeProfile, start, defer }) => {
  const core = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '4']);
  defer(() => core.stop());
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  await emberSurface(d, core.addr);
  await waitStatus(d, `${core.addr} · Live · 4 ch`);
  const shown = await waitConsoleStrips(d, 4, 'DHD');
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
  await sendKeysTo(d, '.channel-strip[data-strip-idx="0"] [role="slider"]', [KEY.ArrowUp, KEY.ArrowUp], { what: 'fader 1' });
  const sets = await waitFor(() => {
    const s = core.of('set').filter((e) => e.path === '1.2.0.2');
    return s.length >= 2 ? s : null;
  }, { what: 'sets of fader 1' });
  assert.deepEqual(sets.map((e) => e.value), [-9.5, -9]);
  await waitFor(() => consoleStrips(d).then((s) => s[0].level === -9), { what: 'fader 1 at -9' });

  // ON of strip 2 written to the core's own switch.
  await clickOn(d, '.channel-strip[data-strip-idx="1"] .cs-btn[data-kind="on"]', 'ON 2');
  await waitFor(() => core.of('set').some((e) => e.path === '1.2.1.3' && e.value === true), { what: 'set of ON 2' });
  await waitFor(() => consoleStrips(d).then((s) => s[1].on === 'true'), { what: 'ON 2 lit' });

  // A change made at the core moves the fader on screen.
  core.control('update 1.2.3.2 -7');
  await waitFor(() => consoleStrips(d).then((s) => s[3].level === -7), { what: 'fader 4 at -7' });
}));

test('an Ember+ surface on a Lawo-like core: ON goes through the configured MF key', scoped(async ({ makeProfile, start, defer }) => {
  const core = await startPeer(PROVIDER, ['--tree', 'lawo', '--channels', '40']);
  defer(() => core.stop());
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  await emberSurface(d, core.addr);
  await waitStatus(d, `${core.addr} · Live · 40 ch`);
  const shown = await waitFor(() => consoleStrips(d).then((s) => (s[0]?.label === 'Lawo 1' ? s : null)), { what: 'strips' });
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
  await waitFor(() => consoleStrips(d).then((s) => s[0].on === 'true'), { what: 'ON 1 lit' });
  // Only the two configured keys were ever asked for.
  for (const g of core.of('getdir')) {
    const parts = g.path.split('.');
    if (parts.length === 5 && parts[3] === '5') assert.ok(['3', '4'].includes(parts[4]), g.path);
  }
}));

test('an Ember+ provider that goes away and comes back later on the same port: the surface is Live again', scoped(async ({ makeProfile, start, defer }) => {
  let core = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '4']);
  defer(() => core.stop());
  const { port } = core;
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  await emberSurface(d, core.addr);
  await waitStatus(d, `${core.addr} · Live · 4 ch`);

  // The provider process ends: the surface is no longer live.
  await core.stop();
  await waitFor(async () => (await status(d)) !== `${core.addr} · Live · 4 ch`, { what: 'the surface leaves Live' });

  // Another provider listens on the same port 3 s later.
  await new Promise((r) => setTimeout(r, 3000));
  core = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '4', '--port', String(port)]);
  await waitStatus(d, `${core.addr} · Live · 4 ch`, 30000);
  await waitFor(() => core.of('subscribe').length > 0, { what: 'subscribed to the new provider' });
  // Live for real: a change at the new provider moves the fader, and a write reaches it.
  await core.command('update 1.2.2.2 -21');
  await waitFor(() => consoleStrips(d).then((s) => s[2].level === -21), { what: 'fader 3 at -21 from the new provider' });
  await clickOn(d, '.channel-strip[data-strip-idx="1"] .cs-btn[data-kind="on"]', 'ON 2');
  await waitFor(() => core.of('set').some((e) => e.path === '1.2.1.3' && e.value === true), { what: 'set of ON 2 at the new provider' });
}));

test('an Ember+ surface moved from a 12-channel core to devices with no channels and with 8: its strips and count follow the device', scoped(async ({ makeProfile, start, defer }) => {
  const twelve = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '12']);
  defer(() => twelve.stop());
  const none = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '0']);
  defer(() => none.stop());
  const eight = await startPeer(PROVIDER, ['--tree', 'lawo', '--channels', '8']);
  defer(() => eight.stop());
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  await emberSurface(d, twelve.addr);
  await waitStatus(d, `${twelve.addr} · Live · 12 ch`);
  await waitConsoleStrips(d, 12, 'DHD');

  const moveTo = async (addr) => {
    await typeInto(d, `${PAGE} .cfg-ip`, addr);
    await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  };
  const UNBOUND = '— Fader —';

  // A device without channels: no strip speaks for the old core any more.
  await moveTo(none.addr);
  await waitStatus(d, `${none.addr} · Live · 0 ch`);
  await waitFor(() => consoleStrips(d).then((s) => s.length === 12 && s.every((x) => x.label === UNBOUND)), {
    what: 'every strip unbound',
  });

  // A device with 8: the first eight strips are its channels, the rest unbound.
  await moveTo(eight.addr);
  await waitStatus(d, `${eight.addr} · Live · 8 ch`);
  const shown = await waitFor(
    () => consoleStrips(d).then((s) => (s.length === 12 && s[0].label === 'Lawo 1' ? s : null)),
    { what: 'the strips of the 8-channel device' },
  );
  assert.deepEqual(
    shown.map((s) => s.label),
    [...Array.from({ length: 8 }, (_, i) => `Lawo ${i + 1}`), ...Array(4).fill(UNBOUND)],
  );
  // Its strips write to it.
  await clickOn(d, '.channel-strip[data-strip-idx="7"] .cs-btn[data-kind="on"]', 'ON 8');
  await waitFor(() => eight.of('set').some((e) => e.path === '1.2.7.5.3.1' && e.value === true), { what: 'MF3 of channel 8 pressed' });
  assert.equal(twelve.of('set').length, 0);
}));

test('an Ember+ core whose channel node 2.3 never answers: every strip keeps its source, the status says what is missing', scoped(async ({ makeProfile, start, defer }) => {
  const whole = await startPeer(PROVIDER, ['--tree', 'lawo', '--channels', '8', '--flat']);
  defer(() => whole.stop());
  const gap = await startPeer(PROVIDER, ['--tree', 'lawo', '--channels', '8', '--flat', '--silent', '2.3']);
  defer(() => gap.stop());
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  // The whole device first: strips 1 to 8 bound to its channels.
  await emberSurface(d, whole.addr);
  await waitStatus(d, `${whole.addr} · Live · 8 ch`);
  await waitConsoleStrips(d, 8, 'Lawo');

  // The same console with one channel node silent: its strip stays in its
  // place, unavailable, and the strips after it keep their sources.
  await typeInto(d, `${PAGE} .cfg-ip`, gap.addr);
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  await waitStatus(d, `${gap.addr} · Live · 8 ch · incomplete: Source 4 (/2/3) did not answer`, 40000);
  const shown = await waitFor(() => consoleStrips(d).then((s) => (s[3]?.label === 'Source 4' ? s : null)), {
    what: 'the strips of the incomplete device',
  });
  assert.deepEqual(
    shown.map((s) => s.label),
    ['Lawo 1', 'Lawo 2', 'Lawo 3', 'Source 4', 'Lawo 5', 'Lawo 6', 'Lawo 7', 'Lawo 8'],
  );
  assert.equal(
    await onEl(d, `${PAGE} .surface-status`, 'el.classList.contains("ok")'),
    false,
    'not shown as a whole device',
  );
  // Strip 5 moves source 5; strip 4 has nothing behind it.
  await clickOn(d, '.channel-strip[data-strip-idx="3"] .cs-btn[data-kind="on"]', 'ON 4');
  await sendKeysTo(d, '.channel-strip[data-strip-idx="4"] [role="slider"]', [KEY.ArrowUp], { what: 'fader 5' });
  await waitFor(() => gap.of('set').length >= 1, { what: 'the set of fader 5' });
  await sleep(300);
  assert.deepEqual(
    gap.of('set').map((e) => e.path),
    ['2.4.1'],
  );
}));

// Resident memory of `pid` and every process below it (the page's web
// process and WebKit's other helpers), in bytes.
function treeRss(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const tree = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [p, pp] of parent) if (!tree.has(p) && tree.has(pp)) (tree.add(p), (grew = true));
  }
  let total = 0;
  for (const p of tree) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch {
      /* gone */
    }
  }
  return total;
}

test('a provider with a 15 MB label and 2,000 updates a second: memory stays flat, commands are answered, SIGTERM ends the program', scoped(async ({ makeProfile, start, defer }, t) => {
  const MB = 1 << 20;
  const core = await startPeer(PROVIDER, ['--tree', 'dhd', '--channels', '4', '--long-label', '15000000', '--flood', '2000']);
  defer(() => core.stop());
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  // Generous bounds that only the fault crosses: it grew past 9 GB in
  // minutes, answered in seconds or never and ignored SIGTERM.
  const RSS_LIMIT = 1200 * MB;
  let peak = 0;
  let over = 0;
  const sample = () => {
    const rss = treeRss(run.app.pid);
    peak = Math.max(peak, rss);
    if (rss > RSS_LIMIT && !over) {
      over = rss;
      run.app.kill('SIGKILL'); // spare the machine the rest of the growth
    }
    if (over) assert.fail(`the program and its web process held ${Math.round(over / MB)} MB`);
    return rss;
  };
  const sampler = setInterval(() => {
    try {
      sample();
    } catch {
      /* reported by the next sample in the test's own flow */
    }
  }, 500);
  defer(() => clearInterval(sampler));
  try {
    await emberSurface(d, core.addr);
    await waitStatus(d, `${core.addr} · Live · 4 ch`, 60000);
    await waitFor(() => core.of('flood').length > 0, { timeout: 20000, what: 'the flood' });
    const base = sample();

    // The long label reaches the strip cut to a length no console uses, at
    // a character boundary.
    const label = await waitFor(() => consoleStrips(d).then((s) => s[0]?.label), { what: 'strip 1 label' });
    assert.match(label, /^€+$/);
    assert.ok(Buffer.byteLength(label) <= 256, `label of ${Buffer.byteLength(label)} bytes`);

    // Twenty seconds of flood: memory stays near where it was, and
    // app_version is answered at once every time.
    const end = Date.now() + 20000;
    let slowest = 0;
    while (Date.now() < end) {
      const took = await Promise.race([
        d.execAsync(
          `const done = arguments[arguments.length - 1];
           const t = performance.now();
           window.__ZODURAZ__.invoke('app_version').then(() => done(performance.now() - t), () => done(-1));`,
        ),
        sleep(10000).then(() => Infinity),
      ]);
      assert.notEqual(took, -1, 'app_version failed');
      slowest = Math.max(slowest, took);
      assert.ok(took < 1000, `app_version took ${took} ms under the flood`);
      sample();
      await sleep(250);
    }
    const sent = core.of('flood').at(-1).sent;
    assert.ok(sent > 20000, `the provider sent ${sent} updates`);
    assert.ok(peak < base + 300 * MB, `memory grew from ${Math.round(base / MB)} MB to ${Math.round(peak / MB)} MB`);
    // The strips still follow the core's faders.
    const before = (await consoleStrips(d)).map((x) => x.level).join();
    await waitFor(() => consoleStrips(d).then((s) => s.map((x) => x.level).join() !== before), { what: 'faders moving' });

    // SIGTERM ends the program in seconds, like closing its window.
    const t0 = Date.now();
    run.app.kill('SIGTERM');
    const code = await Promise.race([run.exited, sleep(10000).then(() => 'still running')]);
    assert.equal(code, 0, `after SIGTERM: ${code} (${Date.now() - t0} ms)`);
    t.diagnostic(
      `flood: ${sent} updates, memory ${Math.round(base / MB)} -> peak ${Math.round(peak / MB)} MB, ` +
        `slowest app_version ${Math.round(slowest)} ms, SIGTERM ${Date.now() - t0} ms`,
    );
  } catch (e) {
    if (over) throw new Error(`the program and its web process held ${Math.round(over / MB)} MB (${e.message})`);
    throw e;
  }
}));
