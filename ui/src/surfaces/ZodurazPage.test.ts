import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));

import * as settings from '../stores/settings';
import * as tokens from '../stores/tokens.svelte';
import * as zl from './zodurazList';
import * as dhd from '../modes/dhd';
import * as ember from '../modes/ember';
import * as desktop from '../modes/desktop';
import * as mcu from '../modes/mcu';
import { CONN_MODES, modeTable } from '../modes/table';
import ZodurazPage from './ZodurazPage.svelte';

let serial = 0;

// Registries live for the whole file, so every test gets surface ids of its own.
async function setup(records: Record<string, unknown>[], coreIdBase: string) {
  const suffix = `-t${++serial}`;
  const coresList = records.map((r) => ({ ...r, id: `${String(r.id)}${suffix}` }));
  const coreId = `${coreIdBase}${suffix}`;
  settings.replaceSettings({ coresList });
  zl.restoreZodurazs();
  const view = render(ZodurazPage, { props: { coreId } });
  const q = <T extends Element>(sel: string) => view.container.querySelector<T>(sel);
  const field = (cls: string) => q<HTMLInputElement>(`.${cls}`);
  const status = () => q('.surface-status')!;
  const stored = () =>
    (settings.settingsSnapshot().coresList as Record<string, unknown>[]).find((r) => r.id === coreId);
  const setMode = async (m: string) => {
    const sel = q<HTMLSelectElement>('.cfg-select')!;
    for (const o of Array.from(sel.options)) o.selected = o.value === m;
    await fireEvent.change(sel);
  };
  const type = async (cls: string, text: string) => {
    const el = field(cls)!;
    el.value = text;
    await fireEvent.input(el);
  };
  const click = async (cls: string) => {
    await fireEvent.click(q(`.${cls}`)!);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    flushSync();
  };
  return { view, q, field, status, stored, setMode, type, click, id: coreId };
}

afterEach(() => cleanup());

const dhdCore = { id: 'dhd-1', type: 'dhd', label: 'Studio A', connMode: 'dhd', host: '10.0.0.2', token: 'secret' };

describe('surface page fields', () => {
  it('fills address, token, mode and name from the surface', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    expect(p.field('cfg-ip')!.value).toBe('10.0.0.2');
    expect(p.field('cfg-token')!.value).toBe('secret');
    expect(p.field('cfg-token')!.type).toBe('password');
    expect(p.field('cfg-token')!.getAttribute('autocomplete')).toBe('new-password');
    expect(p.q<HTMLSelectElement>('.cfg-select')!.value).toBe('dhd');
    expect(p.field('cfg-name')!.value).toBe('Studio A');
    expect(Array.from(p.q('.cfg-select')!.querySelectorAll('option')).map((o) => o.textContent)).toEqual(
      CONN_MODES.map((m) => modeTable[m].name),
    );
  });

  it.each([
    [{ id: 's', label: 'DHD Zoduraz', connMode: 'dhd' }, '', 'DHD Zoduraz'],
    [{ id: 's', label: 'DHD Zoduraz', connMode: 'ember' }, '', 'DHD Zoduraz'],
    [{ id: 's', label: 'MCU Zoduraz', connMode: 'mcu' }, '', 'RTP-MIDI name'],
    [{ id: 's', label: 'Desktop', connMode: 'desktop' }, '', 'Desktop'],
    [{ id: 's', label: 'Desktop', connMode: 'dhd' }, 'Desktop', 'DHD Zoduraz'],
  ])('a default label leaves the name empty: %j', async (rec, name, placeholder) => {
    const p = await setup([rec], 's');
    expect(p.field('cfg-name')!.value).toBe(name);
    expect(p.field('cfg-name')!.placeholder).toBe(placeholder);
  });

  // Each mode's fields as its row of the mode table asks.
  it.each(CONN_MODES)('mode %s shows its fields', async (mode) => {
    const { address, token } = modeTable[mode];
    const p = await setup([dhdCore], 'dhd-1');
    await p.setMode(mode);
    const ip = p.field('cfg-ip');
    expect(!!ip).toBe(address !== null);
    if (ip && address) {
      expect(ip.placeholder).toBe(address.placeholder);
      expect(ip.closest('label')!.textContent.trim()).toBe(address.label.trim());
    }
    expect(!!p.field('cfg-token')).toBe(token);
    // Choosing a mode changes nothing stored.
    expect(p.stored()).toEqual({ ...dhdCore, id: p.id });
  });

  // What the operator sees, written out here rather than read from the mode
  // table, so a change of a row's label, example or token field fails here.
  const SEEN = [
    { mode: 'dhd', label: 'IP', example: '192.168.x.x', token: true },
    { mode: 'ember', label: 'IP', example: '192.168.x.x', token: false },
    { mode: 'mcu', label: 'IP:PORT', example: '192.168.x.x:5004', token: false },
    { mode: 'desktop', label: null, example: null, token: false },
  ];

  it('every mode is in the table of what the operator sees', () => {
    expect(SEEN.map((r) => r.mode).sort()).toEqual([...CONN_MODES].sort());
  });

  it.each(SEEN)('mode $mode shows the address field $label ($example) and token field $token', async (r) => {
    const p = await setup([dhdCore], 'dhd-1');
    await p.setMode(r.mode);
    const ip = p.field('cfg-ip');
    expect(ip?.closest('label')!.textContent.trim() ?? null).toBe(r.label);
    expect(ip?.placeholder ?? null).toBe(r.example);
    expect(!!p.field('cfg-token')).toBe(r.token);
  });
});

describe('a stored token this machine cannot read', () => {
  it('has a placeholder of its own until the operator edits the field and connects; then the cleared token goes', async () => {
    const p = await setup([{ ...dhdCore, token: '' }], 'dhd-1');
    const placeholder = () => p.field('cfg-token')!.placeholder;
    expect(placeholder()).toBe('empty = no auth');
    tokens.markTokensUnreadable([p.id]);
    flushSync();
    expect(placeholder()).toBe('stored token unreadable on this machine');
    // Connect without touching the field keeps the stored token.
    await p.click('connect-btn');
    expect(tokens.tokensEdited()).not.toContain(p.id);
    await p.type('cfg-token', 'x');
    await p.type('cfg-token', '');
    expect(placeholder()).toBe('stored token unreadable on this machine');
    await p.click('connect-btn');
    expect(tokens.tokensEdited()).toContain(p.id);
    expect(placeholder()).toBe('empty = no auth');
    expect(p.stored()!.token).toBe('');
  });
});

describe('connecting and disconnecting', () => {
  it('Connect stores mode, label, address and token together and connects that mode', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    const connect = vi.spyOn(ember.emberControllers.get(p.id), 'connect');
    await p.setMode('ember');
    await p.type('cfg-ip', '  10.0.0.5:9000 ');
    await p.type('cfg-name', '   ');
    await p.click('connect-btn');
    expect(p.stored()).toEqual({
      ...dhdCore,
      id: p.id,
      label: 'DHD Zoduraz',
      connMode: 'ember',
      host: '10.0.0.5:9000',
    });
    expect(zl.zodurazEntry(p.id)?.label).toBe('DHD Zoduraz');
    expect(ember.emberControllers.get(p.id).config.host).toBe('10.0.0.5:9000');
    expect(connect).toHaveBeenCalledOnce();
    // Ember+ surfaces show their console without meters.
    expect(p.q('[data-testid="console-view"]')).not.toBeNull();
    expect(p.q('.stereo-meter, .bar-meter')).toBeNull();
  });

  it('the status line names the controller’s address, not the text being typed', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    const c = dhd.dhdControllers.get(p.id);
    c.config.scanning = true;
    await p.type('cfg-ip', '10.9.9.9');
    flushSync();
    expect(p.status().textContent.trim()).toBe('10.0.0.2 · Scanning…');
    expect(p.status().classList.contains('scanning')).toBe(true);
  });

  it('an empty DHD API address is stored and reported by the controller', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    await p.type('cfg-ip', '');
    await p.click('connect-btn');
    expect(p.stored()).toMatchObject({ host: '', token: 'secret' });
    expect(p.status().textContent.trim()).toBe('IP[:PORT] required');
    expect(p.status().classList.contains('err')).toBe(true);
  });

  it('MIDI MCU: an empty address shows "IP:PORT required" and the MCU page replaces the console', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    await p.setMode('mcu');
    await p.type('cfg-ip', '');
    await p.type('cfg-name', 'My DAW');
    await p.click('connect-btn');
    expect(p.stored()).toMatchObject({ connMode: 'mcu', label: 'My DAW', host: '' });
    expect(mcu.mcuConnections.get(p.id).config.name).toBe('My DAW');
    expect(mcu.mcuStates.get(p.id).mcuActive.active).toBe(true);
    expect(p.status().textContent.trim()).toBe('IP:PORT required');
    expect(p.q('[data-testid="mcu-page"]')).not.toBeNull();
    expect(p.q('[data-testid="console-view"]')).toBeNull();
  });

  it('MIDI MCU: a held warning follows in a span of class "mcu-warn", its count in the title', async () => {
    const p = await setup([{ ...dhdCore, connMode: 'mcu' }], 'dhd-1');
    Object.assign(mcu.mcuConnections.get(p.id).config, {
      connecting: false,
      connected: true,
      warning: 'invalid-midi',
      warningMore: 2,
    });
    flushSync();
    const warn = p.status().querySelector('.mcu-warn');
    expect(warn?.textContent.trim()).toBe('Invalid MIDI data from the peer dropped');
    expect(warn?.getAttribute('title')).toBe('2 more within 5 s');
  });

  it('Desktop connects without an address; Disconnect stops every mode and stores nothing', async () => {
    const p = await setup([dhdCore], 'dhd-1');
    const desk = vi.spyOn(desktop.desktopControllers.get(p.id), 'connect');
    await p.setMode('desktop');
    await p.click('connect-btn');
    expect(desk).toHaveBeenCalledOnce();
    expect(p.stored()).toMatchObject({ connMode: 'desktop', label: 'Studio A', host: '10.0.0.2' });
    const before = p.stored();
    const calls = [
      vi.spyOn(dhd.dhdControllers.get(p.id), 'disconnect'),
      vi.spyOn(ember.emberControllers.get(p.id), 'disconnect'),
      vi.spyOn(mcu.mcuConnections.get(p.id), 'disconnect'),
      vi.spyOn(desktop.desktopControllers.get(p.id), 'disconnect'),
    ];
    await p.setMode('ember');
    await p.click('disconnect-btn');
    for (const c of calls) expect(c).toHaveBeenCalledOnce();
    expect(p.stored()).toEqual(before);
    expect(p.status().textContent.trim()).toBe('Disconnected');
  });
});
