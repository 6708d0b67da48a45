import { describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));

import { CONN_MODES, modeTable, surfaceControllers } from './table';
import { DhdController } from './dhd';
import { EmberController } from './ember';
import { DesktopController, initialPfl, type DesktopStrip } from './desktop';
import { McuConnection } from './mcu';
import { languageCodes, setLanguage } from '../i18n';
import type { StatusSources } from '../surfaces/status';

const classes = [DhdController, EmberController, DesktopController, McuConnection];

/** Connect spies (doing nothing) on every controller class; gives the controllers connected since. */
function spyConnects() {
  const spies = classes.map((C) => vi.spyOn(C.prototype, 'connect').mockImplementation(() => {}));
  return {
    connected: () => spies.flatMap((s) => s.mock.contexts) as { coreId: string; config: Record<string, unknown> }[],
    restore: () => spies.forEach((s) => s.mockRestore()),
  };
}

describe.each(CONN_MODES)('mode %s', (mode) => {
  const entry = modeTable[mode];

  it('Connect, start, console, address field and status line all use the one controller of the mode', async () => {
    const spies = spyConnects();
    try {
      const id = `table-${mode}`;
      const c = surfaceControllers(id);
      await entry.connect(c, { host: '10.0.0.7:9000', token: 'tok', label: 'Studio' });
      const [target, ...others] = spies.connected();
      expect(others).toEqual([]);
      expect(target.coreId).toBe(id);
      if (entry.controller) expect(entry.controller(id)).toBe(target);
      if (entry.address) expect(entry.storedHost(c)).toBe('10.0.0.7:9000');
      if (entry.token) expect(target.config.token).toBe('tok');

      target.config.error = 'probe-fault';
      const line = entry.status(c);
      expect(line.text).toContain('probe-fault');
      expect(line).toMatchObject({ ok: false, err: true });

      entry.start({ id: `${id}-idle`, label: 'Studio', host: '10.0.0.7:9000', token: 'tok' }, false);
      expect(spies.connected()).toHaveLength(1);
      entry.start({ id: `${id}-stored`, label: 'Studio', host: '10.0.0.7:9000', token: 'tok' }, true);
      const started = spies.connected()[1];
      expect(started.constructor).toBe(target.constructor);
      expect(started.coreId).toBe(`${id}-stored`);
    } finally {
      spies.restore();
    }
  });
});

describe('status lines in every language', () => {
  const strip = (over: Partial<DesktopStrip>): DesktopStrip => ({
    id: 0,
    label: 'In',
    fader: 0,
    on: true,
    pfl1: false,
    pfl2: false,
    solo: false,
    meter: { input: [], afl: [] },
    ...over,
  });

  function sources(config: Record<string, unknown>): StatusSources {
    const link = { host: '10.0.0.1', token: '', connected: false, scanning: false, error: '', ...config };
    return {
      dhd: { config: link, faders: [] },
      ember: { config: link, faders: [] },
      desktop: {
        config: {
          ...link,
          faderMin: -60,
          faderMax: 10,
          output: { name: 'Speakers', rate: 48000, channels: 2, block: 480 },
          pfl: initialPfl(),
          ...config,
        },
        faders: [strip({ id: 1, offline: true }), strip({ id: 2, master: true })],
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
          ...config,
        },
      },
    };
  }

  // States that bring out every translated part of a line.
  const states: Record<string, unknown>[] = [
    { scanning: true, connecting: true },
    { connected: true, warning: 'invalid-midi', warningMore: 2, pfl: { route: 'off', name: '' } },
    { connected: true, pfl: { route: 'conflict', name: 'Phones' } },
    { error: 'pgm-missing' },
    { error: 'no-response' },
  ];

  it.each(languageCodes)('%s: no line shows a dictionary key in place of its text', (lang) => {
    setLanguage(lang);
    try {
      for (const mode of CONN_MODES) {
        for (const state of states) {
          const line = modeTable[mode].status(sources(state));
          const texts = [line.text, line.warning?.text, line.warning?.title, line.pfl?.title, line.tail];
          for (const text of texts) {
            expect(text ?? '', `${mode} ${JSON.stringify(state)}`).not.toMatch(/\b[a-z]+\.[a-z][A-Za-z]*\b/);
          }
        }
      }
    } finally {
      setLanguage('en');
    }
  });
});
