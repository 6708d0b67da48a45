import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('../lib/bridge', () => ({ invoke: bridge.invoke, listen: vi.fn(), transformCallback: vi.fn() }));

const desktop = vi.hoisted(() => ({ loadDesktopOutputs: vi.fn() }));
vi.mock('../modes/desktopOutputs', () => ({ loadDesktopOutputs: desktop.loadDesktopOutputs }));

interface Deferred {
  resolve(v?: unknown): void;
  reject(e: unknown): void;
}

/** Back end whose answers the test releases one by one. */
function manualBackend(load: () => Promise<unknown> = () => Promise.resolve({})) {
  const saves: { settings: Record<string, unknown>; answer: Deferred }[] = [];
  bridge.invoke.mockImplementation((cmd: string, args: { settings: Record<string, unknown> }) => {
    if (cmd === 'load_settings') return load();
    if (cmd !== 'save_settings') return Promise.reject(`Command ${cmd} not found`);
    return new Promise((resolve, reject) => saves.push({ settings: args.settings, answer: { resolve, reject } }));
  });
  return saves;
}

async function fresh() {
  vi.resetModules();
  localStorage.clear();
  const settings = await import('./settings');
  const startup = await import('../applySettings');
  const themes = await import('../themes');
  const i18n = await import('../i18n');
  const meter = await import('./meterDesign.svelte');
  const toasts = await import('../lib/toasts.svelte');
  return { ...settings, ...startup, ...themes, ...i18n, ...meter, ...toasts };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  bridge.invoke.mockReset();
  desktop.loadDesktopOutputs.mockReset();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  warn.mockRestore();
});

describe('reading the loaded document', () => {
  // Starting point: theme "deia"/light restored from local storage, language "fr".
  const start = { theme: 'deia', mode: 'light', lang: 'fr', meter: 'segments' };
  const cases: [string, unknown, Partial<typeof start>][] = [
    ['valid theme', { theme: 'sineu' }, { theme: 'sineu' }],
    ['theme with a capital', { theme: 'Sineu' }, {}],
    ['theme not a text', { theme: 7 }, {}],
    ['mode dark', { mode: 'dark' }, { mode: 'dark' }],
    ['mode with a capital', { mode: 'Dark' }, {}],
    ['mode not a text', { mode: true }, {}],
    ['language pt', { lang: 'pt' }, { lang: 'pt' }],
    ['language with a region', { lang: 'en-GB' }, {}],
    ['language a number', { lang: 3 }, {}],
    ['meter bar', { meterDesign: 'bar' }, { meter: 'bar' }],
    ['meter with a capital', { meterDesign: 'Bar' }, {}],
    ['document an array', [{ theme: 'sineu' }], {}],
    ['document null', null, {}],
    ['document a text', '{"theme":"sineu"}', {}],
    [
      'all at once',
      { theme: 'soller', mode: 'dark', lang: 'de', meterDesign: 'bar' },
      { theme: 'soller', mode: 'dark', lang: 'de', meter: 'bar' },
    ],
  ];
  it.each(cases)('%s', async (_name, loaded, changes) => {
    const s = await fresh();
    localStorage.setItem('kvz.theme', start.theme);
    localStorage.setItem('kvz.mode', start.mode);
    s.restoreTheme();
    s.setLanguage(start.lang);
    manualBackend(() => Promise.resolve(loaded));
    await s.applyLoadedSettings();
    const want = { ...start, ...changes };
    expect({
      theme: s.themeState.id,
      mode: s.themeState.mode,
      lang: s.languageState.lang,
      meter: s.meterDesignState.design,
    }).toEqual(want);
    expect(document.documentElement.getAttribute('data-theme')).toBe(want.theme);
    expect(document.documentElement.getAttribute('lang')).toBe(want.lang);
    expect(localStorage.getItem('kvz.theme')).toBe(want.theme);
    expect(bridge.invoke).not.toHaveBeenCalledWith('save_settings', expect.anything());
  });

  it('keeps a refused member in the document and hands desktopOutputs on as loaded', async () => {
    const s = await fresh();
    const outputs = { pgm: 'Speakers', bufferFrames: 300 };
    manualBackend(() => Promise.resolve({ meterDesign: 'Bar', desktopOutputs: outputs, extra: { a: [1] } }));
    await s.applyLoadedSettings();
    expect(s.meterDesignState.design).toBe('segments');
    expect(s.settingsSnapshot()).toEqual({ meterDesign: 'Bar', desktopOutputs: outputs, extra: { a: [1] } });
    expect(desktop.loadDesktopOutputs).toHaveBeenCalledWith(outputs);
  });
});

describe('save chain', () => {
  it('sends one save at a time, in order, each with the document as it stands when it starts', async () => {
    const s = await fresh();
    const saves = manualBackend();
    s.updateSettings({ a: 1 });
    s.updateSettings({ b: 2 });
    expect(saves).toHaveLength(0); // not inside updateSettings
    await settle();
    expect(saves).toHaveLength(1);
    expect(saves[0].settings).toEqual({ a: 1, b: 2 });

    s.updateSettings({ c: 3 });
    await settle();
    expect(saves).toHaveLength(1); // the second waits for the first answer

    saves[0].answer.resolve(null);
    await settle();
    expect(saves).toHaveLength(2);
    expect(saves[1].settings).toEqual({ a: 1, b: 2, c: 3 });
    s.updateSettings({ a: 9 });
    saves[1].answer.resolve(null);
    await settle();
    expect(saves).toHaveLength(3);
    expect(saves[2].settings).toEqual({ a: 9, b: 2, c: 3 });
    saves[2].answer.resolve(null);
    await settle();
    expect(saves).toHaveLength(4);
    expect(saves[3].settings).toEqual({ a: 9, b: 2, c: 3 });
  });

  it('a back end that would answer later saves first still ends with the newest document stored', async () => {
    const s = await fresh();
    vi.useFakeTimers();
    // Each save takes less time than the one before, and the back end keeps
    // whatever document finishes last.
    const delays = [300, 120, 40, 5];
    let stored: unknown = null;
    let inFlight = 0;
    let maxInFlight = 0;
    bridge.invoke.mockImplementation((cmd: string, args: { settings: unknown }) => {
      if (cmd !== 'save_settings') return Promise.resolve({});
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      const delay = delays.shift() ?? 1;
      return new Promise((resolve) =>
        setTimeout(() => {
          stored = args.settings;
          inFlight--;
          resolve(null);
        }, delay),
      );
    });
    s.updateSettings({ step: 1 });
    await vi.advanceTimersByTimeAsync(10);
    s.updateSettings({ step: 2 });
    s.updateSettings({ extra: true });
    await vi.advanceTimersByTimeAsync(10);
    s.updateSettings({ step: 3 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(maxInFlight).toBe(1);
    expect(stored).toEqual({ step: 3, extra: true });
  });

  it('a failed save stays on view until a save succeeds, and a new failure or a new reason is shown again', async () => {
    // The clock is fake from the start, so that every notice's timer runs on
    // it: a notice with any life time of its own is gone an hour later.
    vi.useFakeTimers();
    const s = await fresh();
    const saves = manualBackend();
    const shown = () => s.toastList.map((t) => [t.kind, t.msg]);
    const failed = (why: string) => ['error', `Settings could not be saved: ${why}`];
    const steps: [string, (d: Deferred) => void, string[][]][] = [
      ['fails', (d) => d.reject('write settings.json: disk full'), [failed('write settings.json: disk full')]],
      ['fails alike', (d) => d.reject('write settings.json: disk full'), [failed('write settings.json: disk full')]],
      [
        'fails otherwise',
        (d) => d.reject('rename to settings.json: read-only'),
        [failed('rename to settings.json: read-only')],
      ],
      ['succeeds', (d) => d.resolve(null), []],
      ['fails again', (d) => d.reject('write settings.json: disk full'), [failed('write settings.json: disk full')]],
    ];
    for (const [i, [what, answer, want]] of steps.entries()) {
      s.updateSettings({ step: i });
      await vi.advanceTimersByTimeAsync(0);
      expect(saves[i].settings, what).toEqual({ step: i });
      answer(saves[i].answer);
      await vi.advanceTimersByTimeAsync(0);
      expect(shown(), what).toEqual(want);
      await vi.advanceTimersByTimeAsync(3600_000);
      expect(shown(), `${what}, an hour later`).toEqual(want);
    }
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('save_settings'), 'write settings.json: disk full');
  });

  it('a token the back end could not keep is told once, by the surface name; the edited surfaces go with every save', async () => {
    const s = await fresh();
    const tokens = await import('./tokens.svelte');
    const saves: unknown[] = [];
    bridge.invoke.mockImplementation((_cmd: string, args: unknown) => {
      saves.push(args);
      return Promise.resolve({ tokensNotKept: ['dhd-1', 'dhd-9'] });
    });
    s.replaceSettings({ coresList: [{ id: 'dhd-1', label: 'Studio A', token: 'typed' }] });
    tokens.markTokenEdited('dhd-1');
    s.updateSettings({ theme: 'deia' });
    await settle();
    s.updateSettings({ theme: 'sineu' });
    await settle();
    const notKept = (name: string) =>
      `The access token of ${name} cannot be protected on this machine, so it will not be kept: it is used until the window closes.`;
    expect(s.toastList.map((t) => [t.kind, t.msg])).toEqual([
      ['error', notKept('Studio A')],
      ['error', notKept('dhd-9')],
    ]);
    expect(saves).toHaveLength(2);
    for (const a of saves) expect(a).toMatchObject({ tokensEdited: ['dhd-1'] });
  });

  it('a save that is never answered holds the chain only until its time limit', async () => {
    vi.useFakeTimers();
    const s = await fresh();
    s.setLanguage('de');
    const saves = manualBackend();
    s.updateSettings({ a: 1 });
    s.updateSettings({ b: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toHaveLength(1); // the first answer is lost
    await vi.advanceTimersByTimeAsync(s.SAVE_ANSWER_LIMIT_MS);
    expect(saves).toHaveLength(2);
    expect(saves[1].settings).toEqual({ a: 1, b: 2 });
    expect(s.toastList.map((t) => t.msg)).toEqual([
      'Die Einstellungen konnten nicht gespeichert werden: no answer from the back end',
    ]);
    // The flush at exit goes out too.
    s.updateSettings({ c: 3 });
    saves[1].answer.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves.map((x) => x.settings)).toContainEqual({ a: 1, b: 2, c: 3 });
  });

  it('saves nothing during a run whose load was rejected', async () => {
    const s = await fresh();
    const saves = manualBackend(() => Promise.reject('main window not found'));
    await s.applyLoadedSettings();
    s.updateSettings({ coresList: [] });
    s.updateSettings({ meterDesign: 'bar' });
    await settle();
    expect(saves).toHaveLength(0);
    expect(s.savesWithheld()).toBe(true);
    expect(warn).toHaveBeenCalledTimes(2); // the failed load, then once for the withheld saves
    expect(s.settingsSnapshot()).toEqual({ coresList: [], meterDesign: 'bar' });
  });

  it('also saves nothing when the loaded value is not an object', async () => {
    const s = await fresh();
    const saves = manualBackend(() => Promise.resolve([{ theme: 'sineu' }]));
    await s.applyLoadedSettings();
    s.updateSettings({ coresList: [] });
    await settle();
    expect(saves).toHaveLength(0);
    expect(s.settingsSnapshot()).toEqual({ coresList: [] });
  });

  it('snapshots and patches are deep copies', async () => {
    const s = await fresh();
    const saves = manualBackend();
    const bindings = { 'dhd-1': [1, 2, 3] };
    s.updateSettings({ consoleBindings: bindings });
    bindings['dhd-1'].push(4);
    const snap = s.settingsSnapshot();
    (snap.consoleBindings as Record<string, number[]>)['dhd-1'][0] = 99;
    await settle();
    expect(s.settingsSnapshot()).toEqual({ consoleBindings: { 'dhd-1': [1, 2, 3] } });
    expect(saves[0].settings).toEqual({ consoleBindings: { 'dhd-1': [1, 2, 3] } });
  });
});

describe('preference saving', () => {
  it('a burst of changes gives one patch 400 ms after the last, with all three values', async () => {
    const s = await fresh();
    vi.useFakeTimers();
    const saves = manualBackend();
    s.setTheme('cabrera');
    s.persistPreferences();
    await vi.advanceTimersByTimeAsync(350);
    s.setLanguage('it');
    s.persistPreferences();
    await vi.advanceTimersByTimeAsync(350);
    s.toggleMode();
    s.persistPreferences();
    await vi.advanceTimersByTimeAsync(399);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toHaveLength(1);
    expect(saves[0].settings).toEqual({ theme: 'cabrera', mode: 'light', lang: 'it' });
  });

  it('pagehide sends a pending preference change at once', async () => {
    const s = await fresh();
    vi.useFakeTimers();
    const saves = manualBackend();
    s.updateSettings({ coresList: [{ id: 'desktop-1' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toHaveLength(1); // still unanswered
    s.setTheme('manacor');
    s.persistPreferences();
    window.dispatchEvent(new Event('pagehide'));
    expect(saves).toHaveLength(2); // sent synchronously, ahead of the chain
    expect(saves[1].settings).toEqual({ coresList: [{ id: 'desktop-1' }], theme: 'manacor', mode: 'dark', lang: 'en' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves).toHaveLength(2); // the timer was cancelled
  });

  it('pagehide with nothing pending sends nothing', async () => {
    const s = await fresh();
    const saves = manualBackend();
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(saves).toHaveLength(0);
    expect(s.settingsSnapshot()).toEqual({});
  });
});
