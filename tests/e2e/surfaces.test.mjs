// Surfaces and the console in the real program: the tab list with its
// surface pages, the console of an unconnected DHD surface, the fader's keys
// and the ON key, and the meter design of the configuration drawer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from './lib/harness.mjs';
import {
  KEY,
  MENU,
  chooseMenuEntry,
  clickOn,
  doubleClick,
  onEl,
  present,
  sendKeysTo,
  textOf,
  typeInto,
  waitGone,
  waitPresent,
  waitStored,
} from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';

const PAGE = '[data-testid="zoduraz-page"]';
const CONSOLE = '[data-testid="console-view"]';

function tabs(driver) {
  return driver.exec(`return [...document.querySelectorAll('.core-tab[data-core-id]')].map((t) =>
      ({ id: t.dataset.coreId, label: t.textContent.trim(), active: t.classList.contains('active') }));`);
}

async function addSurface(driver) {
  const before = (await tabs(driver)).length;
  await clickOn(driver, '.add-tab', 'add button');
  const after = await waitFor(async () => {
    const t = await tabs(driver);
    return t.length === before + 1 ? t : null;
  }, { what: 'new tab' });
  const added = after.at(-1);
  await waitPresent(driver, `${PAGE}[data-core-id="${added.id}"]`, 'page of the new surface');
  return added;
}

async function selectTab(driver, id) {
  await clickOn(driver, `.core-tab[data-core-id="${id}"]`, `tab ${id}`);
  await waitPresent(driver, `${PAGE}[data-core-id="${id}"]`, `page of ${id}`);
}

async function chooseMode(driver, mode) {
  await clickOn(driver, `${PAGE} select.cfg-select option[value="${mode}"]`, `mode ${mode}`);
  await waitFor(async () => (await onEl(driver, `${PAGE} select.cfg-select`, 'el.value')) === mode, {
    what: `mode ${mode} selected`,
  });
}

function pageFields(driver) {
  return driver.exec(`const p = document.querySelector('[data-testid="zoduraz-page"]');
    const v = (css) => { const el = p.querySelector(css); return el ? el.value : null; };
    return { id: p.dataset.coreId, mode: v('select.cfg-select'), name: v('.cfg-name'), ip: v('.cfg-ip'),
             status: p.querySelector('.surface-status').textContent.trim() };`);
}

function storedSurfaces(doc) {
  return Array.isArray(doc.coresList) ? doc.coresList : [];
}

test('surfaces: add, name, switch modes, remove; the list is the same after a restart', scoped(async ({ makeProfile, start, restart }) => {
  const profile = makeProfile();
  let run = await start(profile);
  let d = run.driver;
  // A first start: one Desktop tab, selected, and no remove button.
  assert.deepEqual(await tabs(d), [{ id: 'desktop-1', label: 'Desktop', active: true }]);
  assert.equal(await present(d, '.remove-tab'), false);
  await waitStored(d, (s) => storedSurfaces(s).length === 1, 'default list stored');

  // Added surfaces are DHD API surfaces with the default label, selected at once.
  const a = await addSurface(d);
  assert.match(a.id, /^dhd-\d+$/);
  assert.deepEqual([a.label, a.active], ['DHD Zoduraz', true]);
  assert.equal(await present(d, '.remove-tab'), true);
  assert.equal((await pageFields(d)).mode, 'dhd');

  // Named: the tab follows on Connect; without an address the status says so.
  await typeInto(d, `${PAGE} .cfg-name`, '  Studio A ');
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  await waitFor(async () => (await tabs(d)).find((t) => t.id === a.id)?.label === 'Studio A', { what: 'tab renamed' });
  await waitFor(async () => (await pageFields(d)).status.includes('IP[:PORT] required'), { what: 'address error' });
  assert.equal(await onEl(d, `${PAGE} .surface-status`, 'el.classList.contains("err")'), true);

  // Switched to MIDI MCU with a name: the MCU page replaces the console.
  const b = await addSurface(d);
  assert.notEqual(b.id, a.id);
  await chooseMode(d, 'mcu');
  assert.equal(await onEl(d, `${PAGE} .cfg-name`, 'el.placeholder'), 'RTP-MIDI name');
  assert.equal(await present(d, `${PAGE} .cfg-token`), false, 'no token field for MIDI MCU');
  await typeInto(d, `${PAGE} .cfg-name`, 'Booth');
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  await waitFor(async () => (await tabs(d)).find((t) => t.id === b.id)?.label === 'Booth', { what: 'MCU tab named' });
  await waitGone(d, `${PAGE} ${CONSOLE}`, 'console of the MCU surface');

  // Switched to Desktop without a name: the tab takes that mode's default label.
  const c = await addSurface(d);
  await chooseMode(d, 'desktop');
  assert.equal(await present(d, `${PAGE} .cfg-ip`), false, 'no address field for Desktop');
  await clickOn(d, `${PAGE} .connect-btn`, 'Connect');
  await waitFor(async () => (await tabs(d)).find((t) => t.id === c.id)?.label === 'Desktop', { what: 'Desktop label' });

  // A fourth surface, removed again: the first tab is selected.
  const e = await addSurface(d);
  await clickOn(d, '.remove-tab', 'remove button');
  await waitFor(async () => !(await tabs(d)).some((t) => t.id === e.id), { what: 'tab removed' });
  const before = await tabs(d);
  assert.deepEqual(
    before.map((t) => [t.id, t.label, t.active]),
    [
      ['desktop-1', 'Desktop', true],
      [a.id, 'Studio A', false],
      [b.id, 'Booth', false],
      [c.id, 'Desktop', false],
    ],
  );

  const doc = await waitStored(d, (s) => storedSurfaces(s).length === 4, 'list of four stored');
  assert.deepEqual(
    storedSurfaces(doc).map((r) => [r.id, r.type, r.label, r.connMode, r.host, r.token]),
    [
      ['desktop-1', 'dhd', 'Desktop', 'desktop', '', ''],
      [a.id, 'dhd', 'Studio A', 'dhd', '', ''],
      [b.id, 'dhd', 'Booth', 'mcu', '', ''],
      [c.id, 'dhd', 'Desktop', 'desktop', '', ''],
    ],
  );
  for (const r of storedSurfaces(doc)) assert.deepEqual(Object.keys(r).sort(), ['connMode', 'host', 'id', 'label', 'token', 'type']);

  // Select another tab before closing: the next start still begins on the first.
  await selectTab(d, b.id);
  run = await restart(run, profile);
  d = run.driver;
  assert.deepEqual(await tabs(d), before);

  // Each surface page is filled from its record.
  const expected = {
    [a.id]: { mode: 'dhd', name: 'Studio A' },
    [b.id]: { mode: 'mcu', name: 'Booth' },
    [c.id]: { mode: 'desktop', name: '' },
  };
  for (const [id, want] of Object.entries(expected)) {
    await selectTab(d, id);
    const f = await waitFor(async () => {
      const p = await pageFields(d);
      return p.id === id && p.mode === want.mode ? p : null;
    }, { what: `page of ${id} filled` });
    assert.equal(f.name, want.name, `name field of ${id}`);
  }
}));

test('console of a DHD surface without address: 8 strips, sources "Not connected"; fader keys and ON', scoped(async ({ makeProfile, start }) => {
  const profile = makeProfile();
  const run = await start(profile);
  const d = run.driver;
  const a = await addSurface(d);
  const view = `${PAGE}[data-core-id="${a.id}"] ${CONSOLE}`;
  await waitPresent(d, view, 'console view');
  const strips = await d.exec(`return [...document.querySelectorAll(arguments[0] + ' .channel-strip[data-strip-idx]')].map((s) => {
      const sel = s.querySelector('.fader-select');
      return { idx: s.dataset.stripIdx, disabled: sel.disabled, title: sel.title, label: sel.getAttribute('aria-label'),
               options: [...sel.options].map((o) => o.textContent.trim()) };
    });`, view);
  assert.equal(strips.length, 8);
  strips.forEach((s, i) => {
    assert.deepEqual(s, { idx: String(i), disabled: true, title: 'Not connected', label: `Strip ${i + 1}`, options: ['— Fader —'] });
  });

  // The fader of strip 1 by keyboard and double-click, from −∞.
  const strip = `${view} .channel-strip[data-strip-idx="0"]`;
  const fader = `${strip} [role="slider"]`;
  const state = () =>
    onEl(d, fader, `({ now: el.getAttribute('aria-valuenow'), min: el.getAttribute('aria-valuemin'),
                       max: el.getAttribute('aria-valuemax'), text: el.querySelector('.fdr-val').textContent.trim() })`);
  const start0 = await state();
  assert.deepEqual(start0, { now: '-60', min: '-60', max: '10', text: '−∞ dB' });

  // Keys by name; 'Shift+X' holds Shift.
  const cases = [
    { press: ['End'], now: '-60', text: '-60 dB' },
    { press: ['ArrowUp'], now: '-59.5', text: '-59 dB' },
    { press: ['Home'], now: '10', text: '+10 dB' },
    { press: ['ArrowUp'], now: '10', text: '+10 dB' },
    { press: ['ArrowDown'], now: '9.5', text: '+10 dB' },
    { dblclick: true, now: '0', text: '+0 dB' },
    { press: ['Shift+ArrowDown'], now: '-5', text: '-5 dB' },
    { press: ['ArrowRight', 'ArrowLeft', 'ArrowLeft'], now: '-5.5', text: '-5 dB' },
  ];
  for (const c of cases) {
    if (c.dblclick) await doubleClick(d, `${fader} .fdr-val`);
    else await sendKeysTo(d, fader, c.press.map((k) => (k.startsWith('Shift+') ? [KEY.Shift, KEY[k.slice(6)]] : KEY[k])), { what: 'fader 1' });
    let last;
    await waitFor(async () => {
      last = await state();
      return last.now === c.now && last.text === c.text;
    }, { timeout: 3000, what: `${c.dblclick ? 'double-click' : c.press.join(' ')} → ${c.now} (${c.text})` }).catch((e) => {
      throw new Error(`${e.message}; fader shows ${JSON.stringify(last)}`);
    });
  }

  // ON flips aria-pressed (and the strip's bars) back and forth.
  const on = `${strip} .cs-btn[data-kind="on"]`;
  const pressed = () => onEl(d, on, `[el.getAttribute('aria-pressed'), el.classList.contains('active'),
      el.closest('.channel-strip').querySelector('.onbar-top').classList.contains('lit')]`);
  assert.deepEqual(await pressed(), ['false', false, false]);
  await clickOn(d, on, 'ON key');
  await waitFor(async () => (await pressed())[0] === 'true', { what: 'ON lit' });
  assert.deepEqual(await pressed(), ['true', true, true]);
  await clickOn(d, on, 'ON key');
  await waitFor(async () => (await pressed())[0] === 'false', { what: 'ON off' });
  // The neighbour strip is untouched.
  assert.equal(await onEl(d, `${view} .channel-strip[data-strip-idx="1"] .cs-btn[data-kind="on"]`, 'el.getAttribute("aria-pressed")'), 'false');
  assert.equal(await textOf(d, `${view} .channel-strip[data-strip-idx="1"] .fdr-val`), '−∞ dB');
}));

test('the meter design chosen in the configuration drawer applies at once and survives a restart', scoped(async ({ makeProfile, start, restart }) => {
  const profile = makeProfile();
  let run = await start(profile);
  let d = run.driver;
  const meters = () =>
    d.exec(`const v = document.querySelector('[data-testid="console-view"]');
      return v ? { bar: v.querySelectorAll('.bar-meter').length, seg: v.querySelectorAll('.stereo-meter').length,
                   strips: v.querySelectorAll('.channel-strip').length } : null;`);
  const m0 = await waitFor(async () => ((await meters())?.strips > 0 ? meters() : null), { what: 'console' });
  assert.deepEqual(m0, { bar: 0, seg: m0.strips, strips: m0.strips }, 'segments at first');

  await chooseMenuEntry(d, MENU.configuration);
  await waitPresent(d, '[data-testid="config-drawer"]', 'configuration drawer');
  assert.equal(await onEl(d, 'input[name="cfg-meter-design"][value="segments"]', 'el.checked'), true);
  await clickOn(d, 'input[name="cfg-meter-design"][value="bar"]', 'Bar graph');
  await waitFor(async () => (await meters()).bar === m0.strips, { what: 'bar meters on every strip' });
  assert.equal((await meters()).seg, 0);
  assert.equal(await present(d, '[data-testid="config-drawer"]'), true, 'the drawer stays open');
  assert.equal(await onEl(d, 'input[name="cfg-meter-design"][value="bar"]', 'el.closest(".choice").classList.contains("selected")'), true);
  await waitStored(d, (s) => s.meterDesign === 'bar', 'meter design stored');

  run = await restart(run, profile);
  d = run.driver;
  await waitFor(async () => (await meters())?.bar === m0.strips, { what: 'bar meters after restart' });
  await chooseMenuEntry(d, MENU.configuration);
  await waitPresent(d, '[data-testid="config-drawer"]', 'configuration drawer');
  assert.equal(await onEl(d, 'input[name="cfg-meter-design"][value="bar"]', 'el.checked'), true);
  assert.equal(await onEl(d, 'input[name="cfg-meter-design"][value="segments"]', 'el.checked'), false);
}));
