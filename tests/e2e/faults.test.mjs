// The real program under faults: bad calls, broken settings files, signals,
// a crashed web process and a missing display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { BINARY, launch, makeProfile, sleep, waitFor } from './lib/harness.mjs';
import { clickOn, pickLastTheme, ref, start, typeInto, waitPresent } from './lib/page.mjs';

const dataDir = (profile) => path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz');
const logOf = (profile) => path.join(profile.XDG_STATE_HOME, 'ch.ostraval.korvane.zoduraz', 'korvane-surface.log');

async function toastTexts(d) {
  return d.exec(`return [...document.querySelectorAll('[data-testid=toaster] [data-toast-id]')].map((t) => t.textContent.trim())`);
}

test('every call is answered, whatever its arguments, and the program runs on', async () => {
  const profile = makeProfile();
  const run = await launch(profile);
  const d = run.driver;
  try {
    // Half of an emoji pair in a surface name: the arguments cannot be read.
    const lone = await d.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZODURAZ__.invoke('save_settings', { settings: { coresList: [{ id: 'a', label: 'Studio \\ud83d' }] } })
         .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
    );
    assert.equal(lone.ok, false);
    assert.match(lone.e, /^invalid args for command `save_settings`: .*surrogate/);

    // Nesting past the limit, and far past it.
    for (const levels of [1000, 40000]) {
      const deep = await d.execAsync(
        `const done = arguments[arguments.length - 1];
         let a = []; for (let i = 0; i < arguments[0]; i++) a = [a];
         try {
           window.__ZODURAZ__.invoke('save_settings', { settings: a })
             .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
         } catch (e) { done({ ok: false, e: 'page: ' + e }); }`,
        levels,
      );
      assert.equal(deep.ok, false, `${levels} levels`);
      if (levels === 1000) assert.match(deep.e, /JSON nested deeper than 128 levels/);
    }

    // Callback ids of the wrong type: nothing can be answered, nothing ends.
    await d.exec(`window.__ZODURAZ_IPC__.post({ cmd: 'app_version', args: {}, callback: 'x', error: [2] })`);
    await waitFor(() => readFileSync(logOf(profile), 'utf8').includes('bridge: refused a call without callback ids'), {
      what: 'refusal logged',
    });

    // The bridge still answers, and the whole emoji pair is fine.
    assert.deepEqual(await d.invoke('app_version'), { ok: true, value: '35.1016' });
    const good = { coresList: [{ id: 'a', label: 'Studio \u{1F600}' }] };
    assert.deepEqual(await d.invoke('save_settings', { settings: good }), { ok: true, value: null });
    assert.equal(run.app.exitCode, null);
  } finally {
    await run.stop();
    profile.remove();
  }
});

test('half an emoji pair typed as a surface name: the save is refused with a notice, and later changes are saved', async () => {
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  const file = path.join(dataDir(profile), 'settings.json');
  const storedLabels = () => {
    try {
      return JSON.parse(readFileSync(file, 'utf8')).coresList.map((c) => c.label);
    } catch {
      return null;
    }
  };
  try {
    await clickOn(d, '.add-tab', 'add button');
    const page = '[data-testid="zoduraz-page"]:not([data-core-id="desktop-1"])';
    await waitPresent(d, page, 'page of the new surface');
    await waitFor(() => storedLabels()?.length === 2, { what: 'new surface stored' });
    // What a paste of half a pair gives: the field's value set, then its input event.
    await d.exec(
      `const el = arguments[0]; el.value = 'Studio \ud83d'; el.dispatchEvent(new Event('input', { bubbles: true }));`,
      ref(await d.find(`${page} .cfg-name`)),
    );
    await clickOn(d, `${page} .connect-btn`, 'Connect');
    const notice = await waitFor(
      () => toastTexts(d).then((l) => l.find((t) => t.startsWith('Settings could not be saved:'))),
      { what: 'save-failure notice' },
    );
    assert.match(notice, /surrogate/);
    await waitFor(() => /bridge: invalid args for command `save_settings`: .*surrogate/.test(readFileSync(logOf(profile), 'utf8')), {
      what: 'reason logged',
    });
    assert.deepEqual(storedLabels(), ['Desktop', 'DHD Zoduraz']);

    // A later change of the same field is saved.
    await typeInto(d, `${page} .cfg-name`, 'Studio B');
    await clickOn(d, `${page} .connect-btn`, 'Connect');
    await waitFor(() => storedLabels()?.[1] === 'Studio B', { what: 'later change on disk' });
    assert.equal(run.app.exitCode, null);
  } finally {
    await run.stop();
    profile.remove();
  }
});

test('a settings file that cannot be read is set aside and the operator is told', async () => {
  const cases = [
    ['a FIFO', (file) => execFileSync('mkfifo', [file])],
    ['nested 100000 levels', (file) => writeFileSync(file, '['.repeat(100000) + ']'.repeat(100000))],
  ];
  for (const [name, make] of cases) {
    const profile = makeProfile();
    mkdirSync(dataDir(profile), { recursive: true });
    make(path.join(dataDir(profile), 'settings.json'));
    const run = await launch(profile);
    const d = run.driver;
    try {
      const texts = await waitFor(
        () => toastTexts(d).then((l) => l.find((t) => t.startsWith('The stored settings could not be read.'))),
        { what: `notice for ${name}` },
      );
      const aside = readdirSync(dataDir(profile)).filter((n) => n.startsWith('settings.json.bad-'));
      assert.equal(aside.length, 1, name);
      assert.ok(texts.includes(path.join(dataDir(profile), aside[0])), texts);
      assert.deepEqual(await d.invoke('app_version'), { ok: true, value: '35.1016' }, name);
    } finally {
      await run.stop();
      profile.remove();
    }
  }
});

test('SIGTERM ends the program like closing its window: pending changes and the window state are kept', async () => {
  const profile = makeProfile();
  let run = await launch(profile);
  try {
    const d = run.driver;
    const chosen = await pickLastTheme(d);
    run.app.kill('SIGTERM'); // inside the page's save debounce
    assert.equal(await Promise.race([run.exited, sleep(15000).then(() => 'still running')]), 0);
    const state = path.join(profile.XDG_CONFIG_HOME, 'ch.ostraval.korvane.zoduraz', '.window-state.json');
    assert.ok(JSON.parse(readFileSync(state, 'utf8')).main.width > 0);
    await run.stop();
    run = await launch(profile);
    assert.equal((await run.driver.invoke('load_settings')).value.theme, chosen);
  } finally {
    await run.stop();
    profile.remove();
  }
});

// The web processes started for the program (direct or under a sandbox).
function webProcessesOf(pid) {
  const parent = new Map();
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      parent.set(Number(p), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const under = (p) => {
    for (let q = p; q > 1; q = parent.get(q) ?? 0) if (q === pid) return true;
    return false;
  };
  return [...parent.keys()].filter((p) => {
    try {
      return under(p) && readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch {
      return false;
    }
  });
}

test('a crashed web process: the page is loaded again, its surfaces come back, the operator is told', async () => {
  const profile = makeProfile();
  const doc = { coresList: [{ id: 'dhd-1', type: 'dhd', label: 'Studio A', connMode: 'dhd', host: '127.0.0.1:1', token: '' }] };
  mkdirSync(dataDir(profile), { recursive: true });
  writeFileSync(path.join(dataDir(profile), 'settings.json'), JSON.stringify(doc));
  const run = await launch(profile);
  const d = run.driver;
  try {
    await waitFor(() => d.exec(`return document.body.textContent.includes('Studio A')`), { what: 'surface shown' });
    const before = webProcessesOf(run.app.pid);
    assert.ok(before.length >= 1, 'web process found');
    for (const p of before) process.kill(p, 'SIGKILL');
    await waitFor(() => readFileSync(logOf(profile), 'utf8').includes("the page's web process crashed; loading the page again"), {
      what: 'crash logged',
    });
    // The automation session died with the web process: attach a new one.
    await d.request('DELETE', `/session/${d.session}`).catch(() => {});
    const created = await waitFor(() => d.request('POST', '/session', { capabilities: { alwaysMatch: {} } }), {
      timeout: 20000,
      interval: 200,
      what: 'new automation session',
    });
    d.session = created.sessionId;
    const notice = await waitFor(
      () => toastTexts(d).then((l) => l.find((t) => t.startsWith('The display stopped unexpectedly'))),
      { timeout: 20000, what: 'restart notice' },
    );
    assert.ok(notice);
    assert.deepEqual((await d.invoke('load_settings')).value.coresList.map((c) => c.label), ['Studio A']);
    await waitFor(() => d.exec(`return document.body.textContent.includes('Studio A')`), { what: 'surface restored' });
    assert.equal(run.app.exitCode, null);
  } finally {
    await run.stop();
    profile.remove();
  }
});

test('without a display the program says so on one line and ends with 101', () => {
  const profile = makeProfile();
  try {
    const env = { ...process.env, HOME: profile.HOME, XDG_RUNTIME_DIR: profile.XDG_RUNTIME_DIR, ProgramData: profile.ProgramData };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(BINARY, [], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(r.status, 101);
    assert.equal(r.stderr, 'building the application failed: cannot open the display\n');
  } finally {
    profile.remove();
  }
});

test('the data folder and settings.json in the home are the owner’s only', async () => {
  const profile = makeProfile();
  const home = path.join(profile.HOME, 'pd');
  const run = await launch(profile, { env: { ProgramData: home } });
  try {
    assert.deepEqual(await run.driver.invoke('save_settings', { settings: {} }), { ok: true, value: null });
    const dir = path.join(home, 'Ostraval', 'Korvane', 'Zoduraz');
    assert.equal(statSync(dir).mode & 0o777, 0o700);
    assert.equal(statSync(path.join(dir, 'settings.json')).mode & 0o777, 0o600);
    assert.ok(existsSync(path.join(dir, 'settings.json')));
  } finally {
    await run.stop();
    profile.remove();
  }
});
