import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake back end: records every command in order, answers each at once
// unless a test holds the answers of a command (then `release` settles the
// oldest one), and keeps the page's "desktop:event" handler.
const bridge = vi.hoisted(() => {
  type Held = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  return {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    hold: new Set<string>(),
    held: new Map<string, (Held & { coreId: unknown })[]>(),
    reject: new Map<string, unknown>(),
    handler: null as null | ((e: { payload: unknown }) => void),
    listenCalls: 0,
    toasts: [] as [string, string, number][],
  };
});

vi.mock('../lib/bridge', async () =>
  (await import('./fixtures/fakeBridge')).fakeBridge(bridge, (cmd, args) => {
    if (bridge.hold.has(cmd)) {
      return new Promise((resolve, reject) => {
        const list = bridge.held.get(cmd) ?? [];
        list.push({ resolve, reject, coreId: args.coreId });
        bridge.held.set(cmd, list);
      });
    }
    if (bridge.reject.has(cmd)) throw bridge.reject.get(cmd);
    return null;
  }),
);

vi.mock('../lib/toasts.svelte', () => ({
  showToast: (msg: string, kind: string, ms: number) => bridge.toasts.push([msg, kind, ms]),
}));

import {
  activeDesktopController,
  DesktopController,
  desktopRegistry,
  desktopControllers,
  setDesktopOutputs,
} from './desktop';
import { stableStripIds } from './desktopMix';
import { desktopOutputsState, loadDesktopOutputs } from './desktopOutputs';
import { replaceSettings, settingsSnapshot } from '../stores/settings';
import { modeTable } from './table';

let serial = 0;
const made = new Set<string>();

/** A controller of a new surface, dropped after the test. */
function controller(): DesktopController {
  const id = `desktop-t${++serial}`;
  made.add(id);
  return desktopControllers.get(id);
}

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

/** Settles the oldest held call of `cmd` (for `coreId` when given). */
async function release(cmd: string, error?: unknown, coreId?: string): Promise<void> {
  const list = bridge.held.get(cmd) ?? [];
  const i = list.findIndex((h) => coreId === undefined || h.coreId === coreId);
  if (i < 0) throw new Error(`no held ${cmd}`);
  const [h] = list.splice(i, 1);
  if (error === undefined) h.resolve(null);
  else h.reject(error);
  await settle();
}

function emit(ev: Record<string, unknown>): void {
  bridge.handler!({ payload: JSON.stringify(ev) });
}

/** The desktop commands of `coreId`, with `desktop_send` messages parsed. */
function commands(coreId: string, from = 0): unknown[] {
  return bridge.calls
    .slice(from)
    .filter((c) => c.cmd.startsWith('desktop_') && c.args.coreId === coreId)
    .map((c) => (c.cmd === 'desktop_send' ? JSON.parse(String(c.args.text)) : [c.cmd, c.args]));
}

function sent(coreId: string, from = 0): Record<string, unknown>[] {
  return commands(coreId, from).filter((c) => !Array.isArray(c)) as Record<string, unknown>[];
}

interface Input {
  label: string;
  fader?: number;
  on?: boolean;
  pfl?: boolean;
  offline?: boolean;
}

const output = { block: 480, channels: 2, name: 'Speakers', rate: 48000 };
const pflOff = { block: 0, channels: 0, name: '', pgmOnPfl: false, rate: 0, route: 'off' };

/** A running engine's state with these inputs and the master last. */
function running(coreId: string, inputs: Input[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  const faders = inputs.map((x, i) => ({
    channels: 2,
    fader: x.fader ?? 0,
    id: i,
    label: x.label,
    master: false,
    offline: x.offline ?? false,
    on: x.on ?? false,
    pfl: x.pfl ?? false,
    rate: 48000,
  }));
  faders.push({
    channels: 2,
    fader: 0,
    id: inputs.length,
    label: 'Master',
    master: true,
    offline: false,
    on: true,
    pfl: false,
    rate: 48000,
  });
  return {
    connected: true,
    coreId,
    error: '',
    faders,
    output,
    pfl: pflOff,
    scanning: false,
    type: 'state',
    ...extra,
  };
}

const idle = (coreId: string, error = '', scanning = false) => ({
  connected: false,
  coreId,
  error,
  scanning,
  type: 'state',
});

/** A connected controller of a new surface, its engine started with `inputs`. */
async function live(inputs: Input[] = [{ label: 'Mic' }, { label: 'Line' }]) {
  const c = controller();
  const id = c.coreId;
  c.connect();
  await settle();
  emit(idle(id, '', true));
  emit(running(id, inputs));
  return { id, c };
}

beforeEach(async () => {
  vi.useFakeTimers();
  bridge.hold.clear();
  bridge.held.clear();
  bridge.reject.clear();
  bridge.toasts.length = 0;
  replaceSettings({});
  loadDesktopOutputs({ pgm: '', pfl: '', pgmOnPfl: false, bufferFrames: 0 });
  await desktopControllers.listen();
});

afterEach(() => {
  for (const id of made) desktopControllers.drop(id);
  made.clear();
  vi.useRealTimers();
});

describe('engine events', () => {
  it('start: opening, then the inputs as strips in engine order with the master last', async () => {
    const c = controller();
    const id = c.coreId;
    loadDesktopOutputs({ pgm: 'USB', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 512 });
    c.connect();
    expect(c.config).toMatchObject({ scanning: true, connected: false, error: '' });
    await settle();
    expect(commands(id)).toEqual([
      ['desktop_connect', { coreId: id, pgm: 'USB', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 512 }],
    ]);
    emit(idle(id, '', true));
    expect(modeTable.desktop.status(c.coreId).text).toBe('Opening audio devices …');
    emit(
      running(id, [
        { label: 'Mic', fader: -12.3, on: true },
        { label: 'Line', fader: -59.5, pfl: true, offline: true },
      ]),
    );
    expect(c.config).toMatchObject({ connected: true, scanning: false, error: '', output, pfl: pflOff });
    expect(c.faders).toEqual([
      {
        id: 0,
        label: 'Mic',
        fader: -12.3,
        on: true,
        pfl1: false,
        pfl2: false,
        solo: false,
        meter: { input: [-160, -160], afl: [] },
        pflWritable: true,
        onWritable: true,
        rate: 48000,
        channels: 2,
        offline: false,
        master: false,
      },
      {
        id: 1,
        label: 'Line',
        fader: -Infinity,
        on: false,
        pfl1: true,
        pfl2: false,
        solo: false,
        meter: { input: [-160, -160], afl: [] },
        pflWritable: true,
        onWritable: true,
        rate: 48000,
        channels: 2,
        offline: true,
        master: false,
      },
      {
        id: 2,
        label: 'Master',
        fader: 0,
        on: true,
        pfl1: false,
        pfl2: false,
        solo: false,
        meter: { input: [-160, -160], afl: [] },
        pflWritable: false,
        onWritable: true,
        rate: 48000,
        channels: 2,
        offline: false,
        master: true,
      },
    ]);
    expect(c.bindings).toEqual([0, 1, 2, ...new Array(21).fill(-1)]);
    expect(settingsSnapshot().desktopIds).toEqual({ 'in:Mic': 0, 'in:Line': 1, ':master': 2 });
    expect(modeTable.desktop.status(c.coreId)).toMatchObject({
      text: 'Speakers · 48 kHz',
      pfl: { mark: '—', cls: 'pfl-idle' },
      tail: ' · 2 ch · 1 offline',
      ok: true,
    });
  });

  it('a computer without inputs: the master strip alone, id 0', async () => {
    const { c } = await live([]);
    expect(c.faders.map((s) => [s.id, s.label, s.master])).toEqual([[0, 'Master', true]]);
  });

  it('a later state with the same channels patches the records in place; new channels replace them', async () => {
    const { id, c } = await live();
    const [mic] = c.faders;
    emit(running(id, [{ label: 'Mic', fader: -6, on: true, pfl: true, offline: true }, { label: 'Line' }]));
    expect(c.faders[0]).toBe(mic);
    expect(mic).toMatchObject({ fader: -6, on: true, pfl1: true, offline: true });

    emit(running(id, [{ label: 'Line' }, { label: 'USB' }, { label: 'Mic' }]));
    expect(c.faders[0]).not.toBe(mic);
    // Each channel keeps its id wherever the engine now lists it.
    expect(c.faders.map((s) => [s.label, s.id])).toEqual([
      ['Line', 1],
      ['USB', 3],
      ['Mic', 0],
      ['Master', 2],
    ]);
    expect(c.bindings.slice(0, 4)).toEqual([0, 1, 2, -1]);
  });

  it('levels reach the strip of each engine channel, only while connected', async () => {
    const c = controller();
    const id = c.coreId;
    c.connect();
    await settle();
    emit({ coreId: id, levels: [[-1, -2]], type: 'levels' });
    // Levels come in engine order, whatever the strip ids.
    replaceSettings({ desktopIds: { 'in:Mic': 0, 'in:Line': 5, ':master': 1 } });
    emit(running(id, [{ label: 'Line' }, { label: 'Mic' }]));
    emit({
      coreId: id,
      levels: [
        [-23.4, -160],
        [-6, -7],
        [-3, -3.5],
      ],
      type: 'levels',
    });
    expect(c.faders.map((s) => [s.label, s.meter.input])).toEqual([
      ['Line', [-23.4, -160]],
      ['Mic', [-6, -7]],
      ['Master', [-3, -3.5]],
    ]);
    emit({ coreId: id, levels: [['x', 1], [-9], null], type: 'levels' });
    expect(c.faders[0].meter.input).toEqual([-23.4, -160]);
    c.disconnect();
    emit({
      coreId: id,
      levels: [
        [-1, -1],
        [-1, -1],
        [-1, -1],
      ],
      type: 'levels',
    });
    expect(c.faders.every((s) => s.meter.input[0] === -160)).toBe(true);
  });

  it('a stream of levels writes into the meter list of each strip, never a new list per update', async () => {
    const { id, c } = await live([{ label: 'Mic' }, { label: 'Line' }]);
    const lists = new Set<unknown>();
    for (let n = 0; n < 300; n++) {
      emit({
        coreId: id,
        levels: c.faders.map((_, i) => [-60 + ((n + i) % 50), -61 + ((n + i) % 50)]),
        type: 'levels',
      });
      for (const s of c.faders) lists.add(s.meter.input);
    }
    expect(lists.size).toBe(c.faders.length);
    expect(c.faders.map((s) => s.meter.input)).toEqual(
      c.faders.map((_, i) => [-60 + ((299 + i) % 50), -61 + ((299 + i) % 50)]),
    );
  });

  it('the end of the engine puts the strips at rest and nothing reaches a channel until the next list', async () => {
    const { id, c } = await live([{ label: 'Mic', fader: -3, on: true }]);
    emit(idle(id, 'output-lost'));
    expect(c.config).toMatchObject({ connected: false, scanning: false, error: 'output-lost', pfl: { route: '' } });
    expect(c.faders.map((s) => [s.fader, s.on, s.pfl1])).toEqual([
      [-Infinity, false, false],
      [-Infinity, false, false],
    ]);
    expect(modeTable.desktop.status(c.coreId)).toMatchObject({
      text: 'The audio output device is no longer available.',
      err: true,
    });
    const mark = bridge.calls.length;
    c.setFader(0, -10);
    c.setOn(0, true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(commands(id, mark)).toEqual([]);
    expect(settingsSnapshot().desktopMix).toBeUndefined();
  });

  it('drops payloads that are not JSON objects and events of unknown surfaces; never makes a controller', async () => {
    const { id, c } = await live();
    const before = JSON.stringify(c.faders);
    const version = desktopRegistry.version;
    for (const p of ['not json', '[1]', 'null', '"text"', JSON.stringify({ type: 'state' }), 7])
      bridge.handler!({ payload: p });
    emit(running('desktop-nobody', []));
    expect(desktopRegistry.version).toBe(version);
    emit({ coreId: id, faders: [{ label: 'no id' }, 'junk', { id: -1 }], connected: true, type: 'state' });
    expect(JSON.stringify(c.faders)).toBe(before);
  });
});

describe('commands', () => {
  it('two quick moves on one channel send the first and the newest; a failure also frees the channel', async () => {
    const { id, c } = await live();
    bridge.hold.add('desktop_send');
    const mark = bridge.calls.length;
    c.setFader(0, -10);
    c.setFader(0, -8);
    c.setFader(0, -7);
    c.setFader(1, -59.5);
    expect(c.faders.map((s) => s.fader)).toEqual([-7, -Infinity, 0]);
    expect(sent(id, mark)).toEqual([
      { type: 'setFader', ch: 0, value: -10 },
      { type: 'setFader', ch: 1, value: -59.5 },
    ]);
    await release('desktop_send', 'no such channel');
    expect(sent(id, mark).slice(2)).toEqual([{ type: 'setFader', ch: 0, value: -7 }]);
    c.setFader(0, NaN);
    expect(c.faders[0].fader).toBe(-Infinity);
    await release('desktop_send');
    await release('desktop_send');
    expect(sent(id, mark).slice(3)).toEqual([{ type: 'setFader', ch: 0, value: -60 }]);
    // ON and PFL go at once, never parked.
    c.setOn(0, true);
    c.setOn(0, false);
    c.setPfl(1, true);
    expect(sent(id, mark).slice(4)).toEqual([
      { type: 'setOn', ch: 0, value: true },
      { type: 'setOn', ch: 0, value: false },
      { type: 'setPfl', ch: 1, value: true },
    ]);
    expect(c.faders[1].pfl1).toBe(true);
  });

  it('a state taken before the engine got a message does not undo it on the strip', async () => {
    const { id, c } = await live();
    bridge.hold.add('desktop_send');
    c.setFader(0, -10);
    c.setFader(0, -8);
    c.setOn(1, true);
    c.setPfl(1, true);
    // Sent for another reason (a new block size) before the messages arrived.
    emit(
      running(id, [
        { label: 'Mic', fader: 0 },
        { label: 'Line', offline: true },
      ]),
    );
    expect(c.faders.map((s) => [s.fader, s.on, s.pfl1, s.offline])).toEqual([
      [-8, false, false, false],
      [0, true, true, true],
      [0, true, false, false],
    ]);
    for (let i = 0; i < 4; i++) await release('desktop_send');
    emit(running(id, [{ label: 'Mic', fader: -8.1 }, { label: 'Line' }]));
    expect(c.faders.map((s) => [s.fader, s.on, s.pfl1])).toEqual([
      [-8.1, false, false],
      [0, false, false],
      [0, true, false],
    ]);
  });

  it('strip ids address engine channels; an unknown id sends nothing', async () => {
    replaceSettings({ desktopIds: { 'in:Mic': 7, 'in:Line': 3, ':master': 0 } });
    const { id, c } = await live();
    const mark = bridge.calls.length;
    c.setOn(7, true);
    c.setOn(0, false);
    c.setFader(3, -20);
    c.setFader(1, 0);
    c.setPfl(42, true);
    expect(sent(id, mark)).toEqual([
      { type: 'setOn', ch: 0, value: true },
      { type: 'setOn', ch: 2, value: false },
      { type: 'setFader', ch: 1, value: -20 },
    ]);
  });

  it('connect, set-outputs and disconnect run one after another in the order asked', async () => {
    const { id, c } = await live();
    bridge.hold.add('desktop_connect');
    bridge.hold.add('desktop_set_outputs');
    const mark = bridge.calls.length;
    c.connect();
    setDesktopOutputs({ pgmOnPfl: true });
    c.disconnect();
    c.setFader(0, -3);
    await settle();
    expect(commands(id, mark).map((x) => (Array.isArray(x) ? x[0] : 'send'))).toEqual(['desktop_connect']);
    await release('desktop_connect');
    expect(commands(id, mark).at(-1)).toEqual([
      'desktop_set_outputs',
      { coreId: id, pgm: '', pfl: '', pgmOnPfl: true, bufferFrames: 0 },
    ]);
    await release('desktop_set_outputs', 'ignored', id);
    expect(commands(id, mark).at(-1)).toEqual(['desktop_disconnect', { coreId: id }]);
  });

  it('a refused connect shows its code; one refused after a disconnect shows nothing', async () => {
    const c = controller();
    bridge.reject.set('desktop_connect', 'busy');
    c.connect();
    await settle();
    expect(c.config).toMatchObject({ error: 'busy', scanning: false, connected: false });
    expect(modeTable.desktop.status(c.coreId).text).toBe('The desktop mixer is already running on another surface.');
    c.connect();
    c.disconnect();
    await settle();
    expect(c.config).toMatchObject({ error: '', scanning: false });
  });

  it('disconnect ignores the engine until the next connect', async () => {
    const { id, c } = await live([{ label: 'Mic', fader: -5, on: true }]);
    c.disconnect();
    expect(c.config).toMatchObject({ connected: false, scanning: false, error: '', pfl: { route: '' } });
    expect(c.faders.map((s) => [s.fader, s.on])).toEqual([
      [-Infinity, false],
      [-Infinity, false],
    ]);
    emit(running(id, [{ label: 'Mic', fader: -5, on: true }]));
    expect(c.config.connected).toBe(false);
    c.connect();
    emit(running(id, [{ label: 'Mic', fader: -5, on: true }]));
    expect(c.faders[0]).toMatchObject({ fader: -5, on: true });
  });
});

describe('saved mix', () => {
  it('is saved 400 ms after the last change, keeping channels that are gone', async () => {
    replaceSettings({ desktopMix: { 'in:Old': { fader: -20, on: true } } });
    const { c } = await live();
    c.setFader(0, -10);
    await vi.advanceTimersByTimeAsync(300);
    c.setOn(1, true);
    await vi.advanceTimersByTimeAsync(399);
    expect(settingsSnapshot().desktopMix).toEqual({ 'in:Old': { fader: -20, on: true } });
    await vi.advanceTimersByTimeAsync(1);
    expect(settingsSnapshot().desktopMix).toEqual({
      'in:Old': { fader: -20, on: true },
      'in:Mic': { fader: -10, on: false },
      'in:Line': { fader: 0, on: true },
      ':master': { fader: 0, on: true },
    });
    // PFL is no part of it and schedules nothing.
    c.setPfl(0, true);
    c.setFader(1, -70);
    await vi.advanceTimersByTimeAsync(400);
    expect(settingsSnapshot().desktopMix).toMatchObject({ 'in:Line': { fader: -60, on: true } });
  });

  it.each([
    ['a reconnect', (c: DesktopController) => c.connect()],
    ['going idle', (c: DesktopController) => c.disconnect()],
  ])('a pending save happens at once at %s', async (_what, act) => {
    const { c } = await live();
    c.setFader(0, -4);
    act(c);
    expect(settingsSnapshot().desktopMix).toMatchObject({ 'in:Mic': { fader: -4, on: false } });
  });

  it('is restored on the first channel list after connect and sent to the engine; sound values only', async () => {
    replaceSettings({
      desktopMix: {
        'in:Mic': { fader: -12, on: true },
        'in:Line': { fader: 'loud', on: 1 },
        'in:USB': { fader: Infinity, on: false },
        'in:Phone': { fader: -59.6, on: true },
        ':master': { fader: 40, on: false },
        'in:Tape': 'junk',
      },
    });
    const c = controller();
    const id = c.coreId;
    c.connect();
    await settle();
    const mark = bridge.calls.length;
    const inputs = ['Mic', 'Line', 'USB', 'Phone', 'Tape'].map((label) => ({ label, fader: -30, on: false }));
    emit(running(id, inputs));
    expect(c.faders.map((s) => [s.label, s.fader, s.on])).toEqual([
      ['Mic', -12, true],
      ['Line', -30, false],
      ['USB', -30, false],
      ['Phone', -Infinity, true],
      ['Tape', -30, false],
      ['Master', 10, false],
    ]);
    expect(sent(id, mark)).toEqual([
      { type: 'setFader', ch: 0, value: -12 },
      { type: 'setOn', ch: 0, value: true },
      { type: 'setOn', ch: 2, value: false },
      { type: 'setFader', ch: 3, value: -59.6 },
      { type: 'setOn', ch: 3, value: true },
      { type: 'setFader', ch: 5, value: 10 },
      { type: 'setOn', ch: 5, value: false },
    ]);
    // Once the engine has them, later states only patch, and send nothing.
    await settle();
    const after = bridge.calls.length;
    emit(running(id, inputs));
    expect(c.faders[0]).toMatchObject({ fader: -30, on: false });
    expect(sent(id, after)).toEqual([]);
  });

  it('is not pushed to an engine taken over: the running engine’s values give the strips', async () => {
    replaceSettings({ desktopMix: { 'in:Mic': { fader: -12, on: true }, ':master': { fader: 0, on: true } } });
    const answers = new Map<string, unknown>([['desktop_take_over', true]]);
    const invoke = vi.mocked((await import('../lib/bridge')).invoke);
    const plain = invoke.getMockImplementation()!;
    invoke.mockImplementation((cmd, args) => {
      if (!answers.has(cmd)) return plain(cmd, args);
      bridge.calls.push({ cmd, args: args as Record<string, unknown> });
      return Promise.resolve(answers.get(cmd));
    });
    try {
      const c = controller();
      const id = c.coreId;
      c.takeOver();
      await settle();
      expect(commands(id)).toEqual([['desktop_take_over', { coreId: id }]]);
      expect(c.config.scanning).toBe(true);
      const mark = bridge.calls.length;
      emit(running(id, [{ label: 'Mic', fader: -3, on: false }]));
      expect(c.faders.map((s) => [s.label, s.fader, s.on])).toEqual([
        ['Mic', -3, false],
        ['Master', 0, true],
      ]);
      expect(c.config).toMatchObject({ connected: true, scanning: false });
      await settle();
      expect(commands(id, mark)).toEqual([]);
      // An engine that is not running any more: the surface connects as at a start.
      answers.set('desktop_take_over', false);
      const d = controller();
      d.takeOver();
      await settle();
      expect(commands(d.coreId).map((x) => (x as unknown[])[0])).toEqual(['desktop_take_over', 'desktop_connect']);
    } finally {
      invoke.mockImplementation(plain);
    }
  });

  it('a stored mix that is not an object counts as empty', async () => {
    replaceSettings({ desktopMix: [1, 2] });
    const { c } = await live([{ label: 'Mic', fader: -3 }]);
    expect(c.faders[0].fader).toBe(-3);
    c.setOn(0, true);
    await vi.advanceTimersByTimeAsync(400);
    expect(settingsSnapshot().desktopMix).toEqual({
      'in:Mic': { fader: -3, on: true },
      ':master': { fader: 0, on: true },
    });
  });
});

describe('stable strip ids', () => {
  const labels = (...names: string[]) => names.map((label) => ({ label, master: label === 'Master' }));

  it.each([
    ['nothing stored', undefined, [0, 1, 2], { 'in:A': 0, 'in:B': 1, ':master': 2 }],
    ['all stored', { 'in:A': 5, 'in:B': 2, ':master': 0 }, [5, 2, 0], null],
    [
      'a shared id: the first keeps it',
      { 'in:A': 4, 'in:B': 4, ':master': 1 },
      [4, 5, 1],
      { 'in:A': 4, 'in:B': 5, ':master': 1 },
    ],
    [
      'ids that are no safe integer of 0 or more',
      { 'in:A': 1e300, 'in:B': -1, ':master': 1.5, 'in:X': '9', 'in:Y': 3 },
      [4, 5, 6],
      {
        'in:A': 4,
        'in:B': 5,
        ':master': 6,
        'in:X': '9',
        'in:Y': 3,
      },
    ],
    ['a stored value that is not an object', [7, 8], [0, 1, 2], { 'in:A': 0, 'in:B': 1, ':master': 2 }],
  ])('%s', (_what, stored, ids, saved) => {
    replaceSettings(stored === undefined ? {} : { desktopIds: stored });
    expect(stableStripIds(labels('A', 'B', 'Master'))).toEqual(ids);
    expect(settingsSnapshot().desktopIds).toEqual(saved ?? stored);
  });

  it('ids of a surface are the same after a restart of the program', async () => {
    const first = await live([{ label: 'Mic' }, { label: 'Line' }]);
    const ids = first.c.faders.map((s) => s.id);
    const saved = settingsSnapshot();
    replaceSettings(saved);
    const again = await live([{ label: 'Line' }, { label: 'Mic' }]);
    expect(again.c.faders.map((s) => [s.label, s.id])).toEqual([
      ['Line', ids[1]],
      ['Mic', ids[0]],
      ['Master', ids[2]],
    ]);
  });

  it('bindings already set are left alone; at most 24 strips are bound', async () => {
    const c = controller();
    const id = c.coreId;
    c.bindings[3] = 9;
    c.connect();
    emit(running(id, [{ label: 'Mic' }]));
    expect(c.bindings).toEqual([-1, -1, -1, 9, ...new Array(20).fill(-1)]);
    replaceSettings({});
    const many = await live(Array.from({ length: 30 }, (_, i) => ({ label: `In ${i}` })));
    expect(many.c.bindings).toEqual(Array.from({ length: 24 }, (_, i) => i));
  });
});

describe('outputs', () => {
  it.each([
    [
      'a full record',
      { pgm: 'USB', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 960 },
      { pgm: 'USB', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 960 },
    ],
    [
      'a block size outside the list',
      { pgm: 'USB', bufferFrames: 300 },
      { pgm: 'USB', pfl: 'P0', pgmOnPfl: false, bufferFrames: 128 },
    ],
    [
      'fields of the wrong type',
      { pgm: 3, pfl: null, pgmOnPfl: 'yes', bufferFrames: '512' },
      { pgm: 'G0', pfl: 'P0', pgmOnPfl: false, bufferFrames: 128 },
    ],
    ['not an object', ['USB'], { pgm: 'G0', pfl: 'P0', pgmOnPfl: false, bufferFrames: 128 }],
  ])('loading %s', (_what, value, want) => {
    loadDesktopOutputs({ pgm: 'G0', pfl: 'P0', pgmOnPfl: false, bufferFrames: 128 });
    loadDesktopOutputs(value);
    expect({ ...desktopOutputsState }).toEqual(want);
    expect(settingsSnapshot().desktopOutputs).toBeUndefined();
  });

  it('a change is saved whole and a running mixer takes it; a new block size restarts it with the mix', async () => {
    replaceSettings({ desktopMix: { 'in:Mic': { fader: -9, on: true } } });
    const { id, c } = await live([{ label: 'Mic' }]);
    let mark = bridge.calls.length;
    setDesktopOutputs({ pgmOnPfl: true });
    setDesktopOutputs({ pfl: 'Phones' });
    await settle();
    expect(settingsSnapshot().desktopOutputs).toEqual({ pgm: '', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 0 });
    expect(commands(id, mark)).toEqual([
      ['desktop_set_outputs', { coreId: id, pgm: '', pfl: '', pgmOnPfl: true, bufferFrames: 0 }],
      ['desktop_set_outputs', { coreId: id, pgm: '', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 0 }],
    ]);

    c.setFader(0, -2);
    mark = bridge.calls.length;
    setDesktopOutputs({ bufferFrames: 256 });
    await settle();
    expect(commands(id, mark).filter(Array.isArray)).toEqual([
      ['desktop_disconnect', { coreId: id }],
      ['desktop_connect', { coreId: id, pgm: '', pfl: 'Phones', pgmOnPfl: true, bufferFrames: 256 }],
    ]);
    emit(idle(id));
    emit(idle(id, '', true));
    emit(running(id, [{ label: 'Mic' }]));
    expect(c.faders[0]).toMatchObject({ fader: -2, on: true });
  });

  it.each([
    ['busy', { pgm: 'USB' }, false],
    ['pgm-missing', { pfl: 'Phones' }, true],
    ['no-output', { bufferFrames: 1024 }, true],
    ['no-output', { pgmOnPfl: true }, false],
  ])('a controller failed with %s and the patch %j: connects again: %s', async (code, patch, again) => {
    const c = controller();
    const id = c.coreId;
    c.connect();
    await settle();
    emit(idle(id, code));
    const mark = bridge.calls.length;
    setDesktopOutputs(patch);
    await settle();
    expect(commands(id, mark).map((x) => (x as unknown[])[0])).toEqual(again ? ['desktop_connect'] : []);
  });

  it('an idle controller takes nothing; the active one is the running one, else the first failed one', async () => {
    const quiet = controller();
    const mark = bridge.calls.length;
    setDesktopOutputs({ pgm: 'USB' });
    await settle();
    expect(commands(quiet.coreId, mark)).toEqual([]);
    const failed = controller();
    failed.config.error = 'no-output';
    expect(activeDesktopController()).toBe(failed);
    const { c } = await live();
    expect(activeDesktopController()).toBe(c);
  });
});

describe('notices', () => {
  it('a missing PGM device is told once per device, translated with its name', async () => {
    loadDesktopOutputs({ pgm: 'USB Audio' });
    const c = controller();
    const id = c.coreId;
    c.connect();
    emit(idle(id, 'pgm-missing'));
    emit(idle(id, 'pgm-missing'));
    expect(bridge.toasts).toEqual([
      ['PGM output “USB Audio” is not connected. Choose another under ⋮ → Configuration → Audio.', 'error', 8000],
    ]);
    loadDesktopOutputs({ pgm: 'Other' });
    emit(idle(id, 'pgm-missing'));
    expect(bridge.toasts.map((t) => t[0])).toEqual([
      expect.stringContaining('USB Audio'),
      expect.stringContaining('“Other”'),
    ]);
  });

  it('a PFL problem is told once, and again after a state without it', async () => {
    const { id } = await live();
    const conflict = { ...pflOff, route: 'conflict', name: 'Speakers' };
    emit(running(id, [{ label: 'Mic' }, { label: 'Line' }], { pfl: conflict }));
    emit(running(id, [{ label: 'Mic' }, { label: 'Line' }], { pfl: conflict }));
    expect(bridge.toasts).toEqual([
      ['PFL output “Speakers” is also the PGM output — PFL is silent. Choose another device.', 'error', 8000],
    ]);
    emit(running(id, [{ label: 'Mic' }, { label: 'Line' }]));
    emit(running(id, [{ label: 'Mic' }, { label: 'Line' }], { pfl: conflict }));
    expect(bridge.toasts).toHaveLength(2);
    emit(running(id, [{ label: 'Mic' }, { label: 'Line' }], { pfl: { ...conflict, route: 'lost', name: 'Phones' } }));
    expect(bridge.toasts.at(-1)?.[0]).toBe('PFL output “Phones” is no longer available — PFL is silent.');
  });

  it('lighting PFL with no PFL output chosen explains it once per connect', async () => {
    const { c } = await live();
    c.setPfl(0, true);
    c.setPfl(1, true);
    c.setPfl(0, false);
    c.setPfl(0, true);
    expect(bridge.toasts).toEqual([
      ['No PFL output is chosen, so PFL keys are silent. Choose one under ⋮ → Configuration → Audio.', 'info', 8000],
    ]);
    c.connect();
    emit(running(c.coreId, [{ label: 'Mic' }, { label: 'Line' }]));
    c.setPfl(1, true);
    expect(bridge.toasts).toHaveLength(2);
  });
});
