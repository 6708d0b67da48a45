import { describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));

import { kiloHertz, surfaceStatus, type StatusSources } from './status';
import { initialPfl, type DesktopStrip } from '../modes/desktop';
import type { McuConfig } from '../modes/mcu';
import type { ModeConfig } from '../modes/types';

function link(over: Partial<ModeConfig> = {}, n = 0) {
  return {
    config: { host: '10.0.0.1', token: '', connected: false, scanning: false, error: '', ...over },
    faders: new Array(n).fill({}),
  };
}

function sources(over: Partial<StatusSources> = {}): StatusSources {
  return {
    dhd: link(),
    ember: link(),
    desktop: {
      config: {
        ...link().config,
        host: '',
        faderMin: -60,
        faderMax: 10,
        output: { name: 'Speakers', rate: 48000, channels: 2, block: 480 },
        pfl: initialPfl(),
      },
      faders: [],
    },
    mcu: {
      config: {
        host: '10.0.0.9:5004',
        name: '',
        error: '',
        warning: '',
        warningMore: 0,
        connected: false,
        connecting: false,
      },
    },
    ...over,
  };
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
    const s = surfaceStatus(mode, sources({ dhd: link(config, n), ember: link(config, n) }));
    expect(s.text).toBe(text);
    expect(flags(s)).toBe(cls);
  });
});

describe('status line of MIDI MCU surfaces', () => {
  const mcu = (over: Partial<McuConfig>) => sources({ mcu: { config: { ...sources().mcu.config, ...over } } });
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
    const s = surfaceStatus('mcu', mcu(config));
    expect(s.text).toBe(text);
    expect(flags(s)).toBe(cls);
  });

  it('shows a held warning with the count of those held back', () => {
    const s = surfaceStatus('mcu', mcu({ connected: true, warning: 'invalid-midi', warningMore: 3 }));
    expect(s.warning).toEqual({ text: 'Invalid MIDI data from the peer dropped', title: '3 more within 5 s' });
    expect(surfaceStatus('mcu', mcu({ connected: true, warning: 'invalid-midi' })).warning?.title).toBeUndefined();
  });
});

describe('status line of Desktop surfaces', () => {
  const strips = (list: Partial<DesktopStrip>[]) => list as DesktopStrip[];
  const desk = (config: object, faders: DesktopStrip[] = []) => {
    const base = sources().desktop;
    return sources({ desktop: { config: { ...base.config, ...config }, faders } });
  };

  it('names output, rate, PFL route, inputs and offline inputs', () => {
    const s = surfaceStatus(
      'desktop',
      desk(
        {
          connected: true,
          output: { name: 'Speakers', rate: 44100, channels: 2, block: 0 },
          pfl: { ...initialPfl(), route: 'device', name: 'Phones' },
        },
        strips([{ master: true }, {}, { offline: true }, {}]),
      ),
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
    const s = surfaceStatus('desktop', desk({ connected: true, pfl: { ...initialPfl(), route, name: 'Phones' } }));
    expect(s.pfl).toEqual(pfl);
  });

  it.each([
    [{ scanning: true }, 'Opening audio devices …', 'scanning'],
    [{ error: 'busy' }, 'The desktop mixer is already running on another surface.', 'err'],
    [{ error: 'something-new' }, 'something-new', 'err'],
    [{}, 'Disconnected', ''],
  ])('%j', (config, text, cls) => {
    const s = surfaceStatus('desktop', desk(config));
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
