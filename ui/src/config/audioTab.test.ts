import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';

// A fake back end: the device list as a test sets it (or a rejection), every
// command recorded.
const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  devices: [] as unknown,
  fail: false,
  pending: null as null | (() => void),
}));

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    bridge.calls.push({ cmd, args });
    if (cmd !== 'desktop_output_devices') return null;
    await new Promise<void>((r) => (bridge.pending = r));
    bridge.pending = null;
    if (bridge.fail) throw 'host gone';
    return bridge.devices;
  }),
  listen: vi.fn(async () => () => {}),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));

import ConfigAudioTab from './ConfigAudioTab.svelte';
import {
  blockText,
  bufferOptions,
  bufferStatus,
  effectivePgm,
  outputDevices,
  pflOptions,
  pflStatus,
  pgmOptions,
  pgmStatus,
  requestOutputDevices,
  type OutputDevice,
} from './audioTab';
import { desktopControllers, idleDesktopConfig, initialPfl, type DesktopConfig } from '../modes/desktop';
import { desktopOutputsState, loadDesktopOutputs } from '../modes/desktopOutputs';
import { replaceSettings, settingsSnapshot } from '../stores/settings';
import { setLanguage } from '../i18n';

const speakers: OutputDevice = { name: 'Speakers', isDefault: true, rate: 48000, channels: 2 };
const usb: OutputDevice = { name: 'USB <b>Audio</b>', isDefault: false, rate: 44100, channels: 2 };
const hdmi: OutputDevice = { name: 'HDMI', isDefault: false, rate: 0, channels: 0 };
const devices = [speakers, usb, hdmi];

const texts = (list: { text: string }[]) => list.map((o) => o.text);

function config(patch: Partial<DesktopConfig> = {}): DesktopConfig {
  return { ...idleDesktopConfig(), ...patch };
}

const running = (pfl: Partial<DesktopConfig['pfl']> = {}, block = 480) =>
  config({
    connected: true,
    output: { name: 'Speakers', rate: 48000, channels: 2, block },
    pfl: { ...initialPfl(), ...pfl },
  });

/** Answers the running device request. */
async function answer(list: unknown = devices, fail = false): Promise<void> {
  bridge.devices = list;
  bridge.fail = fail;
  await vi.waitFor(() => expect(bridge.pending).not.toBeNull());
  bridge.pending!();
  await vi.waitFor(() => expect(outputDevices.loading).toBe(false));
}

beforeEach(() => {
  setLanguage('en');
  replaceSettings({});
  loadDesktopOutputs({ pgm: '', pfl: '', pgmOnPfl: false, bufferFrames: 0 });
  outputDevices.list = [];
  outputDevices.loaded = false;
  bridge.calls.length = 0;
});

afterEach(() => {
  cleanup();
  for (const id of ['audio-tab-1', 'audio-tab-2']) desktopControllers.drop(id);
});

describe('texts', () => {
  it.each([
    [128, 48000, '128 frames · 2.7 ms'],
    [480, 48000, '480 frames · 10 ms'],
    [512, 48000, '512 frames · 10.7 ms'],
    [960, 48000, '960 frames · 20 ms'],
    [1024, 48000, '1024 frames · 21.3 ms'],
    [2048, 48000, '2048 frames · 42.7 ms'],
    [441, 44100, '441 frames · 10 ms'],
    [256, 0, '256 frames'],
  ])('%d frames at %d Hz: %s', (frames, rate, text) => {
    expect(blockText(frames, rate)).toBe(text);
  });

  it('block sizes: automatic first, the stored one selected', () => {
    const list = bufferOptions(512);
    expect(texts(list)).toEqual([
      'Automatic (device default)',
      '128 frames · 2.7 ms',
      '256 frames · 5.3 ms',
      '480 frames · 10 ms',
      '512 frames · 10.7 ms',
      '960 frames · 20 ms',
      '1024 frames · 21.3 ms',
      '2048 frames · 42.7 ms',
    ]);
    expect(list.filter((o) => o.selected).map((o) => o.value)).toEqual(['512']);
  });

  it.each([
    [
      'the default',
      '',
      false,
      ['System default — Speakers', 'Speakers · 48 kHz', 'USB <b>Audio</b> · 44.1 kHz', 'HDMI'],
      '',
    ],
    [
      'a listed device',
      'HDMI',
      true,
      ['System default — Speakers', 'Speakers · 48 kHz', 'USB <b>Audio</b> · 44.1 kHz', 'HDMI'],
      'HDMI',
    ],
    [
      'an unlisted device, list not loaded',
      'Gone',
      false,
      ['System default — Speakers', 'Speakers · 48 kHz', 'USB <b>Audio</b> · 44.1 kHz', 'HDMI', 'Gone'],
      'Gone',
    ],
    [
      'an unlisted device',
      'Gone',
      true,
      ['System default — Speakers', 'Speakers · 48 kHz', 'USB <b>Audio</b> · 44.1 kHz', 'HDMI', 'Gone — not connected'],
      'Gone',
    ],
  ])('PGM options for %s', (_what, pgm, loaded, want, selected) => {
    const list = pgmOptions(devices, loaded, pgm);
    expect(texts(list)).toEqual(want);
    expect(list.filter((o) => o.selected).map((o) => o.value)).toEqual([selected]);
  });

  it('PGM options without a default device, and with no devices', () => {
    expect(texts(pgmOptions([hdmi], true, ''))).toEqual(['System default', 'HDMI']);
    expect(texts(pgmOptions([], true, ''))).toEqual(['System default']);
  });

  it.each([
    ['a running mixer', 'USB <b>Audio</b>', running(), 'Speakers'],
    ['the stored choice', 'HDMI', undefined, 'HDMI'],
    ['the default device', '', config({ error: 'no-output' }), 'Speakers'],
  ])('the PGM device is that of %s', (_what, pgm, active, want) => {
    expect(effectivePgm(devices, pgm, active)).toBe(want);
  });

  it('PFL options: none first, the PGM device disabled, an unlisted choice kept', () => {
    const list = pflOptions(devices, true, 'Phones', 'Speakers');
    expect(list.map((o) => [o.value, o.text, o.selected, o.disabled])).toEqual([
      ['', 'None', false, false],
      ['Speakers', 'Speakers · 48 kHz · PGM', false, true],
      ['USB <b>Audio</b>', 'USB <b>Audio</b> · 44.1 kHz', false, false],
      ['HDMI', 'HDMI', false, false],
      ['Phones', 'Phones — not connected', true, false],
    ]);
    expect(
      pflOptions(devices, true, '', '')
        .filter((o) => o.selected)
        .map((o) => o.value),
    ).toEqual(['']);
  });

  it.each([
    ['no controller', undefined, null, null, null],
    ['idle', config(), null, null, null],
    ['opening', config({ scanning: true }), { kind: 'busy', text: 'Opening audio devices …' }, null, null],
    ['failed', config({ error: 'no-output' }), { kind: 'err', text: 'No audio output device found.' }, null, null],
    [
      'an unknown code',
      config({ error: 'Device or resource busy' }),
      { kind: 'err', text: 'Device or resource busy' },
      null,
      null,
    ],
    ['running, PFL off', running({ route: 'off' }, 0), { kind: 'ok', text: 'Speakers · 48 kHz · 2 ch' }, null, null],
    [
      'running with a PFL device',
      running({ route: 'device', name: 'Phones', rate: 44100, channels: 2, block: 441 }, 512),
      { kind: 'ok', text: 'Speakers · 48 kHz · 2 ch' },
      { kind: 'ok', text: 'Phones · 44.1 kHz · 2 ch' },
      { kind: 'ok', text: '512 frames · 10.7 ms' },
    ],
    [
      'running, PFL missing',
      running({ route: 'missing', name: 'Phones' }),
      { kind: 'ok', text: 'Speakers · 48 kHz · 2 ch' },
      { kind: 'err', text: 'PFL output “Phones” is not connected — PFL is silent.' },
      { kind: 'ok', text: '480 frames · 10 ms' },
    ],
  ])('status lines %s', (_what, c, pgm, pfl, block) => {
    expect(pgmStatus(c)).toEqual(pgm);
    expect(pflStatus(c)).toEqual(pfl);
    expect(bufferStatus(c)).toEqual(block);
  });

  it('the missing PGM device is named in the error', () => {
    loadDesktopOutputs({ pgm: 'USB' });
    expect(pgmStatus(config({ error: 'pgm-missing' }))?.text).toBe(
      'PGM output “USB” is not connected. Choose another under ⋮ → Configuration → Audio.',
    );
    setLanguage('de');
    expect(pgmStatus(config({ error: 'pgm-missing' }))?.text).toContain('⋮ → Konfiguration → Audio');
  });
});

describe('device list', () => {
  it('one request at a time; a failure or a wrong answer keeps the list; odd devices are cleaned up', async () => {
    const first = requestOutputDevices();
    expect(requestOutputDevices()).toBe(first);
    expect(outputDevices.loading).toBe(true);
    await answer([
      speakers,
      { name: 'Odd', isDefault: 'yes', rate: -1, channels: NaN },
      { rate: 48000 },
      { name: '' },
      'junk',
    ]);
    expect(bridge.calls.filter((c) => c.cmd === 'desktop_output_devices')).toHaveLength(1);
    expect(outputDevices).toMatchObject({
      loaded: true,
      list: [speakers, { name: 'Odd', isDefault: false, rate: 0, channels: 0 }],
    });
    void requestOutputDevices();
    await answer(undefined, true);
    void requestOutputDevices();
    await answer({ not: 'a list' });
    expect(outputDevices.list.map((d) => d.name)).toEqual(['Speakers', 'Odd']);
  });
});

describe('the Audio tab', () => {
  function view() {
    const r = render(ConfigAudioTab);
    const q = <T extends Element>(css: string) => r.container.querySelector<T>(css)!;
    const options = (id: string) =>
      Array.from(q<HTMLSelectElement>(`#${id}`).options).map((o) => [o.value, o.textContent, o.selected, o.disabled]);
    return { ...r, q, options };
  }

  it('draws the lists and the mixer state; names from the system stay text', async () => {
    loadDesktopOutputs({ pgm: '', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 960 });
    const c = desktopControllers.get('audio-tab-1');
    Object.assign(c.config, running({ route: 'missing', name: 'Phones' }));
    void requestOutputDevices();
    const v = view();
    await answer();
    flushSync();
    expect(v.options('cfg-pgm')).toEqual([
      ['', 'System default — Speakers', true, false],
      ['Speakers', 'Speakers · 48 kHz', false, false],
      ['USB <b>Audio</b>', 'USB <b>Audio</b> · 44.1 kHz', false, false],
      ['HDMI', 'HDMI', false, false],
    ]);
    expect(v.container.querySelector('b')).toBeNull();
    expect(v.options('cfg-pfl').map((o) => o.slice(1))).toEqual([
      ['None', false, false],
      ['Speakers · 48 kHz · PGM', false, true],
      ['USB <b>Audio</b> · 44.1 kHz', false, false],
      ['HDMI', false, false],
      ['Phones — not connected', true, false],
    ]);
    expect(v.q<HTMLSelectElement>('#cfg-buffer').value).toBe('960');
    const lines = Array.from(v.container.querySelectorAll('p.status')).map((p) => [
      p.className.replace(/\s*svelte-\S+/, ''),
      p.textContent,
    ]);
    expect(lines).toEqual([
      ['status ok', 'Speakers · 48 kHz · 2 ch'],
      ['status err', 'PFL output “Phones” is not connected — PFL is silent.'],
      ['status ok', '480 frames · 10 ms'],
    ]);
    const sw = v.q<HTMLInputElement>('input[type="checkbox"]');
    expect(sw.checked).toBe(true);
    expect(sw.getAttribute('aria-labelledby')).toBe('cfg-pgm-on-pfl-label');
    expect(v.q('#cfg-pgm-on-pfl-label').textContent).toBe('PGM on PFL');
    expect(v.q('.note').textContent).toContain('use headphones');
    expect(v.q('button.refresh').getAttribute('aria-label')).toBe('Refresh device list');
  });

  it('each control saves its field and the running mixer takes it; refresh retries a missing device', async () => {
    const c = desktopControllers.get('audio-tab-2');
    Object.assign(c.config, running({ route: 'missing', name: 'Phones' }));
    outputDevices.list = devices;
    outputDevices.loaded = true;
    const v = view();
    const choose = async (id: string, value: string) => {
      const sel = v.q<HTMLSelectElement>(`#${id}`);
      sel.value = value;
      await fireEvent.change(sel);
    };
    await choose('cfg-pgm', 'HDMI');
    await choose('cfg-pfl', 'USB <b>Audio</b>');
    await fireEvent.click(v.q('input[type="checkbox"]'));
    expect({ ...desktopOutputsState }).toEqual({
      pgm: 'HDMI',
      pfl: 'USB <b>Audio</b>',
      pgmOnPfl: true,
      bufferFrames: 0,
    });
    expect(settingsSnapshot().desktopOutputs).toEqual({
      pgm: 'HDMI',
      pfl: 'USB <b>Audio</b>',
      pgmOnPfl: true,
      bufferFrames: 0,
    });
    expect(v.container.querySelector('.note')).not.toBeNull();
    await vi.waitFor(() => expect(bridge.calls.filter((x) => x.cmd === 'desktop_set_outputs')).toHaveLength(3));

    await choose('cfg-buffer', '2048');
    expect(desktopOutputsState.bufferFrames).toBe(2048);
    await vi.waitFor(() =>
      expect(
        bridge.calls
          .filter((x) => x.args.coreId === 'audio-tab-2')
          .map((x) => x.cmd)
          .slice(-2),
      ).toEqual(['desktop_disconnect', 'desktop_connect']),
    );

    Object.assign(c.config, running({ route: 'missing', name: 'USB <b>Audio</b>' }));
    const before = bridge.calls.length;
    await fireEvent.click(v.q('button.refresh'));
    flushSync();
    expect(v.q('button.refresh').classList.contains('spinning')).toBe(true);
    await answer();
    await vi.waitFor(() =>
      expect(bridge.calls.slice(before).find((x) => x.cmd === 'desktop_set_outputs')?.args).toEqual({
        coreId: 'audio-tab-2',
        pgm: 'HDMI',
        pfl: 'USB <b>Audio</b>',
        pgmOnPfl: true,
        bufferFrames: 2048,
      }),
    );
    expect(bridge.calls[before].cmd).toBe('desktop_output_devices');
    expect(v.q('button.refresh').classList.contains('spinning')).toBe(false);
  });
});
