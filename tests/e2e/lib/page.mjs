// Page-level helpers for the end-to-end tests: start the program and wait for
// its working layout, restart it on the same profile, drive the page loaded
// again after its web process ended, read the stored settings, and a few
// ways of acting on the page through the driver.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch, sleep, waitFor } from './harness.mjs';

export const SOURCE_DIR =
  process.env.ZODURAZ_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// W3C WebDriver key codes.
export const KEY = {
  Escape: '\uE00C',
  End: '\uE010',
  Home: '\uE011',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Shift: '\uE008',
};

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** A WebDriver element reference, to hand an element to `exec`. */
export function ref(id) {
  return { [ELEMENT]: id };
}

/** Starts the program on `profile` and waits until the working layout stands. */
export async function start(profile, opts) {
  const run = await launch(profile, opts);
  try {
    await waitFor(() => run.driver.exec(`return !!document.querySelector('#zoduraz-topbar')`), {
      timeout: 20000,
      what: 'working layout',
    });
  } catch (e) {
    await run.stop();
    throw new Error(`${e.message}\n${run.stderr()}`);
  }
  return run;
}

/** Closes the window, expects exit code 0 and starts again on the same profile. */
export async function restart(run, profile, opts) {
  await run.driver.closeWindow();
  const code = await Promise.race([run.exited, sleep(10000).then(() => 'still running')]);
  await run.stop();
  assert.equal(code, 0, 'the program ends with 0 when its window is closed');
  return start(profile, opts);
}

/**
 * The two ways the page's web process ends that the program recovers from,
 * each with the signal that brings it about and the line the log then
 * holds: stopped, so that the program ends it after 20 s without an
 * answer, or killed, as in a crash.
 */
export const PAGE_ENDS = [
  {
    what: 'a page that stops answering, ended by the program',
    signal: 'SIGSTOP',
    logged: "the page's web process was ended as it did not respond; loading the page again",
  },
  { what: 'a page whose web process crashed', signal: 'SIGKILL', logged: "the page's web process crashed; loading the page again" },
];

/**
 * The page loaded again after its web process ended: the automation session
 * ended with that process, so a new one drives the page that came back,
 * once its bridge is there.
 */
export async function newSession(d) {
  await d.request('DELETE', `/session/${d.session}`).catch(() => {});
  d.session = (
    await waitFor(() => d.request('POST', '/session', { capabilities: { alwaysMatch: {} } }), {
      timeout: 20000,
      interval: 200,
      what: 'new automation session',
    })
  ).sessionId;
  await waitFor(() => d.exec('return !!(window.__ZODURAZ__ && document.readyState === "complete")'), {
    timeout: 20000,
    what: 'the page back with its bridge',
  });
}

/** The settings document as the back end has it stored. */
export async function stored(driver) {
  const r = await driver.invoke('load_settings');
  assert.equal(r.ok, true, `load_settings: ${r.error}`);
  return r.value;
}

/**
 * Waits until the start-up on a fresh profile has made its saves: the
 * default surface list, and the Desktop console's strips bound to the audio
 * server's faders, with their ids. A save the page queued by then is sent
 * before any later call of the test, and the back end runs calls in the
 * order they arrive: the stored document given here is answered after all
 * of them, and a save of the test's own lands after them.
 */
export async function startUpSaved(driver) {
  await waitStored(
    driver,
    (s) =>
      Array.isArray(s.coresList) &&
      s.coresList.length > 0 &&
      Object.keys(s.desktopIds ?? {}).length > 0 &&
      Array.isArray(s.consoleBindings?.['desktop-1']) &&
      s.consoleBindings['desktop-1'].some((id) => id >= 0),
    "the start-up's saves",
  );
  return stored(driver);
}

/**
 * The first event of the DHD link for a surface of the test's own
 * (`coreId`, connected to a port where nothing listens), as a listener the
 * test registers through the page's bridge gets it: {event, payload}. The
 * back end hands the page its events in the order they were emitted, so by
 * then the page has run every event emitted before the connect.
 */
export async function dhdEventThroughThePage(driver, coreId) {
  const got = await driver.execAsync(
    `const done = arguments[arguments.length - 1];
     let off = () => {};
     const end = (v) => { off(); done(v); };
     window.__ZODURAZ__.listen('dhd:event', (e) => end({ event: e.event, payload: e.payload }))
       .then((unlisten) => { off = unlisten; return window.__ZODURAZ__.invoke('dhd_connect', { coreId: arguments[0], addr: '127.0.0.1:1' }); })
       .catch((err) => end({ error: String(err) }));
     setTimeout(() => end({ timeout: true }), 8000);`,
    coreId,
  );
  await driver.invoke('dhd_disconnect', { coreId });
  assert.equal(got.event, 'dhd:event', JSON.stringify(got));
  return got;
}

/** Waits until the stored settings document satisfies `pred`. */
export async function waitStored(driver, pred, what) {
  let last;
  try {
    return await waitFor(
      async () => {
        last = await stored(driver);
        return pred(last) ? last : null;
      },
      { what },
    );
  } catch (e) {
    throw new Error(`${e.message}; stored: ${JSON.stringify(last)}`);
  }
}

/**
 * Runs `body` (an expression using `el`, and `arg` for the optional extra
 * value) on the first element matching `css`; null when there is none.
 */
export function onEl(driver, css, body, arg = null) {
  return driver.exec(`const el = document.querySelector(arguments[0]); const arg = arguments[1]; return el ? (${body}) : null;`, css, arg);
}

export function present(driver, css) {
  return driver.exec('return !!document.querySelector(arguments[0])', css);
}

export function waitPresent(driver, css, what = css) {
  return waitFor(() => present(driver, css), { what: `${what} to appear` });
}

export function waitGone(driver, css, what = css) {
  return waitFor(async () => !(await present(driver, css)), { what: `${what} to go` });
}

/** Trimmed text content of the first element matching `css` (null when absent). */
export function textOf(driver, css) {
  return onEl(driver, css, 'el.textContent.trim()');
}

// True while neither the element nor one around it is moving (a drawer
// sliding in): a click lands where the element is drawn at that moment, as an
// operator's would, so it waits until the element is in place.
const IN_PLACE = `(() => {
  for (let e = el; e; e = e.parentElement)
    for (const a of e.getAnimations())
      if (a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity) return false;
  return true;
})()`;

/**
 * A real click (through the driver) on the element matching `css` once it is
 * in place, retried while the element is missing or not yet interactable.
 */
export async function clickOn(driver, css, what = css) {
  await waitFor(
    async () => {
      if (!(await onEl(driver, css, IN_PLACE))) return false;
      const el = await driver.find(css);
      await driver.click(el);
      return true;
    },
    { what: `click on ${what}` },
  );
}

// Where the keyboard is: the page's window holds the keyboard focus, and the
// element (`el`) holds the page's focus, itself or (with `arg` true) on an
// element inside it, as a dialog's focus trap places it.
const HOLDS_FOCUS = `document.hasFocus() && (arg ? el.contains(document.activeElement) : document.activeElement === el)`;

function keyActions(keys) {
  const seq = [];
  for (const k of keys) {
    if (Array.isArray(k)) {
      const [mod, key] = k;
      seq.push({ type: 'keyDown', value: mod }, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, { type: 'keyUp', value: mod });
    } else {
      seq.push({ type: 'keyDown', value: k }, { type: 'keyUp', value: k });
    }
  }
  return [{ type: 'key', id: 'keyboard', actions: seq }];
}

/**
 * The way keys reach the page. Waits until the element matching `css` is in
 * place and holds the focus, then sends `keys`: a text to type (into an
 * input or an editable element), or a list of key presses, each a key code
 * or [modifier, key]. The element is given the focus first; with `within`
 * it is not, and the focus must already be on it or inside it (a dialog
 * whose focus trap takes the focus when it opens). A key sent before that
 * would be lost or land elsewhere: every test sends its keys through here.
 */
export async function sendKeysTo(driver, css, keys, { within = false, what = css } = {}) {
  let last = null;
  await waitFor(
    async () => {
      last = await onEl(driver, css, `({ inPlace: ${IN_PLACE}, focused: (${HOLDS_FOCUS}), window: document.hasFocus(),
                                         active: document.activeElement?.outerHTML.slice(0, 80) ?? null })`, within);
      if (!last || !last.inPlace) return false;
      if (!last.focused && !within) {
        await onEl(driver, css, 'el.focus()');
        return false;
      }
      return last.focused;
    },
    { what: `${what} holding the focus` },
  ).catch((e) => {
    throw new Error(`${e.message}; last seen: ${JSON.stringify(last)}`);
  });
  if (typeof keys === 'string') await driver.sendKeys(await driver.find(css), keys);
  else await driver.actions(keyActions(keys));
}

/** Types `text` into the input matching `css`, replacing what it held. */
export async function typeInto(driver, css, text) {
  await waitFor(() => onEl(driver, css, IN_PLACE), { what: `${css} in place` });
  const el = await driver.find(css);
  await driver.request('POST', driver.s(`/element/${el}/clear`), {});
  await sendKeysTo(driver, css, text);
}

/**
 * Presses keys on whatever holds the focus, once the window holds the
 * keyboard focus and an element of the page does; each item a key code or
 * [modifier, key]. sendKeysTo also checks that the focus is where the keys
 * are meant to go.
 */
export async function pressKeys(driver, keys) {
  await waitFor(() => driver.exec('return document.hasFocus() && document.activeElement !== document.body'), {
    what: 'the page holding the keyboard focus',
  });
  await driver.actions(keyActions(keys));
}

/** A mouse double-click on the middle of the element matching `css`. */
export async function doubleClick(driver, css) {
  const el = await driver.find(css);
  const click = [
    { type: 'pointerDown', button: 0 },
    { type: 'pointerUp', button: 0 },
  ];
  await driver.actions([
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: ref(el), x: 0, y: 0 }, ...click, ...click],
    },
  ]);
}

/** A mouse drag of the element matching `css` by `dy` pixels (up when negative), over `ms` milliseconds. */
export async function dragBy(driver, css, dy, ms) {
  const el = await driver.find(css);
  await driver.actions([
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: ref(el), x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'pointer', x: 0, y: dy, duration: ms },
        { type: 'pointerUp', button: 0 },
      ],
    },
  ]);
}

/** A turn of the mouse wheel by `deltaY` pixels (down when positive) over the middle of the element matching `css`. */
export async function wheel(driver, css, deltaY) {
  const el = await driver.find(css);
  await driver.actions([
    { type: 'wheel', id: 'wheel', actions: [{ type: 'scroll', origin: ref(el), x: 0, y: 0, deltaX: 0, deltaY }] },
  ]);
  // The driver delivers a second turn only once this one is released.
  await driver.request('DELETE', driver.s('/actions'));
}

/**
 * The console's strips as shown: each fader's label, level and readout, and
 * whether its ON key is pressed ('true' or 'false').
 */
export function consoleStrips(driver) {
  return driver.exec(`return Array.from(document.querySelectorAll('[data-testid="console-view"] .channel-strip')).map((s) => ({
      label: s.querySelector('.fader-select').selectedOptions[0]?.textContent.trim(),
      level: Number(s.querySelector('[role="slider"]').getAttribute('aria-valuenow')),
      readout: s.querySelector('.fdr-val')?.textContent.trim(),
      on: s.querySelector('.cs-btn[data-kind="on"]').getAttribute('aria-pressed'),
    }));`);
}

/** Waits until the console shows `count` strips, each labelled `prefix`…; gives them. */
export function waitConsoleStrips(driver, count, prefix) {
  return waitFor(
    () => consoleStrips(driver).then((s) => (s.length === count && s.every((x) => x.label?.startsWith(prefix)) ? s : null)),
    { what: `${count} strips` },
  );
}

/** Opens the top bar's menu and chooses its entry number `n` (0-based). */
export async function chooseMenuEntry(driver, n) {
  await clickOn(driver, '#zoduraz-topbar button[aria-haspopup="menu"]', 'menu trigger');
  await waitPresent(driver, '#zoduraz-topbar [role="menu"]', 'menu');
  const items = await driver.findAll('#zoduraz-topbar [role="menu"] [role="menuitem"]');
  await driver.click(items[n]);
}

export const MENU = { about: 0, news: 1, manual: 2, feedback: 3, configuration: 4 };

/** Picks the last theme of the top bar's theme list; gives its id. */
export async function pickLastTheme(driver) {
  await driver.click(await waitFor(() => driver.find('[data-testid=theme-trigger]'), { what: 'theme trigger' }));
  const options = await waitFor(
    () => driver.findAll('[data-testid=theme-list] [data-theme-id]').then((l) => l.length > 1 && l),
    { what: 'theme list' },
  );
  const chosen = await driver.attr(options[options.length - 1], 'data-theme-id');
  await driver.click(options[options.length - 1]);
  return chosen;
}

/** Picks a language from the top bar's language list. */
export async function chooseLanguage(driver, code) {
  if (!(await present(driver, '[data-testid="lang-list"]'))) {
    await clickOn(driver, '#zoduraz-topbar [data-testid="lang-trigger"]', 'language trigger');
  }
  await clickOn(driver, `[data-testid="lang-list"] [data-lang="${code}"]`, `language ${code}`);
  await waitFor(() => driver.exec(`return document.documentElement.lang === arguments[0]`, code), {
    timeout: 5000,
    what: `language ${code}`,
  });
}

/** The texts of one dictionary of the page, read from its source file. */
export function dictionary(code) {
  const src = readFileSync(path.join(SOURCE_DIR, 'ui/src/i18n/dictionaries', `${code}.ts`), 'utf8');
  const out = {};
  // Entries are 'key': 'text' (the text possibly on the next line).
  const re = /'([\w.]+)':\s*\n?\s*(['"])((?:\\.|(?!\2).)*)\2/g;
  for (const m of src.matchAll(re)) out[m[1]] = m[3].replace(/\\(?:u([0-9a-fA-F]{4})|(.))/g, (_, hex, c) => (hex ? String.fromCharCode(parseInt(hex, 16)) : c));
  return out;
}
