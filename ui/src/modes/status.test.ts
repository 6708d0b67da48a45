import { describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));

import { modeTable } from './table';
import { desktopControllers, initialPfl, kiloHertz, type DesktopStrip } from './desktop';
import { mcuConnections, type McuConfig } from './mcu';
import type { ModeConfig, StripRecord } from '../lib/controller';

// Registries live for the whole file, so every line is read from a surface of its own.
let serial = 0;
const freshId = () => `status-${++serial}`;

/** The line the surface page shows for a DHD API or Ember+ surface in this state. */
function linkLine(mode: 'dhd' | 'ember', over: Partial<ModeConfig> = {}, n = 0) {
  const id = freshId();
  const c = modeTable[mode].controller!(id);
  Object.assign(c.config, { host: '10.0.0.1', ...over });
  c.faders = new Array<StripRecord>(n).fill({} as StripRecord);
  return modeTable[mode].status(id);
}

/** The line of a MIDI MCU surface in this state. */
function mcuLine(over: Partial<McuConfig>) {
  const id = freshId();
  Object.assign(mcuConnections.get(id).config, { host: '10.0.0.9:5004', ...over });
  return modeTable.mcu.status(id);
}

/** The line of a Desktop surface in this state. */
function desktopLine(config: object, faders: DesktopStrip[] = []) {
  const id = freshId();
  const c = desktopControllers.get(id);
  Object.assign(c.config, { output: { name: 'Speakers', rate: 48000, channels: 2, block: 480 }, ...config });
  c.faders = faders;
  return modeTable.desktop.status(id);
}

const flags = (s: { ok: boolean; scanning: boolean; err: boolean }) =>
  [s.ok && 'ok', s.scanning && 'scanning', s.err && 'err'].filter(Boolean).join(' ');

describe('status line of DHD API and Ember+ surfaces', () => {
  it.each([
    ['dhd', {}, 0, 'Disconnected', ''],
    ['dhd', { scanning: true, connected: true }, 0, '10.0.0.1 · Scanning…', 'scanning'],
    ['ember', { scanning: true }, 0, '10.0.0.1 · Ember+ …', 'scanning'],
    ['dhd', { connected: true }, 12, '10.0.0.1 · Live · 12 ch', 'ok'],
    ['dhd', { error: 'IP[:PORT] required' }, 0, 'IP[:PORT] required', 'err'],
    ['ember', { error: 'WS disconnected — reconnecting…' }, 0, 'WS disconnected — reconnecting…', 'err'],
    ['dhd', { connected: true, error: 'DHD: invalid token' }, 0, 'DHD: invalid token', 'err'],
    ['dhd', { connected: true, error: 'Scan timeout — check WS log (⌥)' }, 0, 'Scan timeout — check WS log (⌥)', 'err'],
    ['dhd', { connected: true, error: 'DHD error (msgID=1)' }, 4, 'DHD error (msgID=1)', 'err'],
  ] as const)('%s %j', (mode, config, n, text, cls) => {
    const s = linkLine(mode, config, n);
    expect(s.text).toBe(text);
    expect(flags(s)).toBe(cls);
  });
});

describe('status line of MIDI MCU surfaces', () => {
  it.each([
    [{}, 'Disconnected', ''],
    [{ connecting: true }, '10.0.0.9:5004 · Connecting…', 'scanning'],
    [{ connected: true }, '10.0.0.9:5004 · Live', 'ok'],
    [{ error: 'no-host' }, 'IP:PORT required', 'err'],
    [{ error: 'timeout' }, 'Connection timeout', 'err'],
    [{ error: 'table-full' }, 'Max 32 MCU connections reached', 'err'],
    [{ error: 'no-response' }, 'The peer does not answer the invitation.', 'err'],
    [{ error: 'weird' }, 'RTP-MIDI: weird', 'err'],
  ])('%j', (config, text, cls) => {
    const s = mcuLine(config);
    expect(s.text).toBe(text);
    expect(flags(s)).toBe(cls);
  });

  it('shows a held warning with the count of those held back', () => {
    const s = mcuLine({ connected: true, warning: 'invalid-midi', warningMore: 3 });
    expect(s.warning).toEqual({
      text: 'Invalid MIDI data from the peer dropped',
      title: '3 more within 5 s',
      cls: 'mcu-warn',
    });
    expect(mcuLine({ connected: true, warning: 'invalid-midi' }).warning?.title).toBeUndefined();
  });
});

describe('status line of Desktop surfaces', () => {
  const strips = (list: Partial<DesktopStrip>[]) => list as DesktopStrip[];

  it('names output, rate, PFL route, inputs and offline inputs', () => {
    const s = desktopLine(
      {
        connected: true,
        output: { name: 'Speakers', rate: 44100, channels: 2, block: 0 },
        pfl: { ...initialPfl(), route: 'device', name: 'Phones' },
      },
      strips([{ master: true }, {}, { offline: true }, {}]),
    );
    expect(s.text).toBe('Speakers · 44.1 kHz');
    expect(s.pfl).toEqual({ mark: 'Phones', cls: '', title: '' });
    expect(s.tail).toBe(' · 3 ch · 1 offline');
    expect(flags(s)).toBe('ok');
  });

  it.each([
    [
      'off',
      {
        mark: '—',
        cls: 'pfl-idle',
        title: 'No PFL output is chosen, so PFL keys are silent. Choose one under ⋮ → Configuration → Audio.',
      },
    ],
    ['lost', { mark: '✕', cls: 'pfl-bad', title: 'PFL output “Phones” is no longer available — PFL is silent.' }],
    ['', undefined],
  ])('PFL route %j', (route, pfl) => {
    const s = desktopLine({ connected: true, pfl: { ...initialPfl(), route, name: 'Phones' } });
    expect(s.pfl).toEqual(pfl);
  });

  it.each([
    [{ scanning: true }, 'Opening audio devices …', 'scanning'],
    [{ error: 'busy' }, 'The desktop mixer is already running on another surface.', 'err'],
    [{ error: 'something-new' }, 'something-new', 'err'],
    [{}, 'Disconnected', ''],
  ])('%j', (config, text, cls) => {
    const s = desktopLine(config);
    expect(s.text).toBe(text);
    expect(flags(s)).toBe(cls);
  });

  it.each([
    [48000, '48'],
    [44100, '44.1'],
    [96000, '96'],
    [22050, '22.1'],
  ])('%d Hz is %s kHz', (rate, text) => {
    expect(kiloHertz(rate)).toBe(text);
  });
});
