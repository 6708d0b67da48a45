import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake back end: records every command, answers dhd_connect with a new
// session number (or with what a test puts in `connectAnswer`), and keeps the
// page's "dhd:event" handler so tests can emit events.
const bridge = vi.hoisted(() => {
  const state = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    session: 100,
    connectAnswer: null as null | (() => Promise<unknown>),
    takeAnswer: null as unknown,
    handler: null as null | ((e: { payload: unknown }) => void),
    listenCalls: 0,
  };
  return state;
});

vi.mock('../lib/bridge', async () =>
  (await import('./fixtures/fakeBridge')).fakeBridge(bridge, (cmd) => {
    if (cmd === 'dhd_connect') return bridge.connectAnswer ? bridge.connectAnswer() : ++bridge.session;
    if (cmd === 'dhd_take_over') return bridge.takeAnswer;
    return null;
  }),
);

import { DhdController, dhdControllers, RECONNECTING, SCAN_TIMEOUT } from './dhd';
import { errorMessage, extractFaders } from './dhdMessages';
import { modeTable } from './table';
import { toastList } from '../lib/toasts.svelte';
import { cleanup, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import ConsoleView from '../console/ConsoleView.svelte';
import { segmentsForLevel } from '../console/meterLaw';
import { replaceSettings } from '../stores/settings';
import { meterDesignState } from '../stores/meterDesign.svelte';

let serial = 0;

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

/** The frames sent for `coreId` since `from`, parsed. */
function frames(coreId: string, from = 0): Record<string, unknown>[] {
  return bridge.calls
    .slice(from)
    .filter((c) => c.cmd === 'dhd_send' && c.args.coreId === coreId)
    .map((c) => JSON.parse(String(c.args.text)));
}

function texts(coreId: string): string[] {
  return bridge.calls.filter((c) => c.cmd === 'dhd_send' && c.args.coreId === coreId).map((c) => String(c.args.text));
}

function connects(coreId: string): number {
  return bridge.calls.filter((c) => c.cmd === 'dhd_connect' && c.args.coreId === coreId).length;
}

function emit(ev: Record<string, unknown>): void {
  bridge.handler!({ payload: JSON.stringify(ev) });
}

interface Surface {
  c: DhdController;
  id: string;
  session: () => number;
  /** A text message of the core on the current session. */
  rx: (msg: unknown) => void;
  connected: () => void;
  dropped: (error?: string) => void;
  sent: (from?: number) => Record<string, unknown>[];
  mark: () => number;
}

/** A controller that has connected (its session answered); `open` also delivers "connected". */
async function surface(opts: { token?: string; host?: string; open?: boolean } = {}): Promise<Surface> {
  const id = `dhd-t${++serial}`;
  const c = dhdControllers.get(id);
  c.config.host = opts.host ?? '10.0.0.1';
  c.config.token = opts.token ?? '';
  c.connect();
  await settle();
  const session = () => bridge.session;
  const s: Surface = {
    c,
    id,
    session,
    rx: (msg) =>
      emit({
        coreId: id,
        session: session(),
        text: typeof msg === 'string' ? msg : JSON.stringify(msg),
        type: 'message',
      }),
    connected: () => emit({ coreId: id, session: session(), type: 'connected' }),
    dropped: (error) => emit({ coreId: id, ...(error ? { error } : {}), session: session(), type: 'disconnected' }),
    sent: (from = 0) => frames(id, from),
    mark: () => bridge.calls.length,
  };
  if (opts.open !== false) s.connected();
  return s;
}

const faderMap = {
  '0': { label: 'Mic 1', fader: -10, on: true, meter: { _input: [-20, -22], _afl: [-30, -31] } },
  '1': { label: '', _defaultlabel: 'Default 2', fader: -5 },
  '10': { fader: 3, pfl1: true },
  '2': { label: 'Phone', on: false, solo: true },
};

/** Answers the scan: the fader get (in the given form) and the range get. */
function answerScan(s: Surface, payload: unknown = { audio: { mixers: { '0': { faders: faderMap } } } }): void {
  const reqs = s.sent();
  const get = reqs.find((r) => r.method === 'get' && r.path === '/audio/mixers/0/faders/')!;
  s.rx({ msgID: get.msgID, method: 'get', success: true, payload });
}

beforeEach(async () => {
  vi.useFakeTimers();
  bridge.connectAnswer = null;
  await dhdControllers.listen();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('authentication and scan', () => {
  it('with a token sends auth as message 1 and waits for its answer', async () => {
    const s = await surface({ token: ' secret ' });
    expect(texts(s.id)).toEqual(['{"msgID":1,"method":"auth","token":" secret "}']);
    expect(s.c.config).toMatchObject({ connected: true, scanning: true, error: '' });
    s.rx({ msgID: 1, method: 'auth', success: 'True' });
    expect(texts(s.id).slice(1)).toEqual([
      '{"msgID":2,"method":"get","path":"/audio/mixers/0/faders/"}',
      '{"msgID":3,"method":"subscribe","path":"/audio/mixers/0/faders/"}',
      '{"msgID":4,"method":"get","path":"/range/audio/mixers/0/faders/0/fader"}',
    ]);
    // The auth timer was cancelled by the answer: no second scan.
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.sent()).toHaveLength(4);
  });

  it('with a token of blanks starts the scan at once with message 1', async () => {
    const s = await surface({ token: '   ' });
    expect(texts(s.id)[0]).toBe('{"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"}');
    expect(s.sent().map((r) => r.method)).toEqual(['get', 'subscribe', 'get']);
  });

  it('starts the scan 1500 ms after an unanswered auth', async () => {
    const s = await surface({ token: 'secret' });
    await vi.advanceTimersByTimeAsync(1499);
    expect(s.sent()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.sent().map((r) => r.msgID)).toEqual([1, 2, 3, 4]);
  });

  it.each([true, 'true', 'True', '1', 1])('success %j counts as success', async (success) => {
    const s = await surface({ token: 'secret' });
    s.rx({ msgID: '1', success });
    expect(s.sent()).toHaveLength(4);
  });

  it.each([
    [{ success: false, code: 1281 }, 'DHD: invalid token'],
    [{ success: 'false', code: 1280, error: 'no token' }, 'DHD: token required'],
    [{ success: 0, error: '1290' }, 'DHD: max connections exceeded on device'],
    [{ error: { code: '1281', message: 'bad' } }, 'DHD: invalid token'],
    [{ success: 'yes', code: 'soon', error: 1290 }, 'DHD: max connections exceeded on device'],
    [{ success: false, code: 7 }, 'DHD error (msgID=1)'],
    [{ success: false, error: 'denied' }, 'DHD error (msgID=1)'],
  ])('refused auth %j: %s, scanning ends, nothing but uptime gets follow', async (reply, text) => {
    const s = await surface({ token: 'secret' });
    s.rx({ msgID: 1, method: 'auth', ...reply });
    expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: text });
    await vi.advanceTimersByTimeAsync(15000);
    expect(s.sent().slice(1)).toEqual([{ msgID: 2, method: 'get', path: '/general/_uptime' }]);
    // The session stays open, but the surface never reads as live.
    const line = modeTable.dhd.status(s.c.coreId);
    expect(line.text).toBe(text);
    expect(line.err).toBe(true);
  });

  it('a failed fader read ends the scan with its error; other failures are passing notices', async () => {
    const s = await surface();
    toastList.length = 0;
    s.rx({ msgID: 2, success: false, code: 404 });
    expect(s.c.config).toMatchObject({ scanning: true, error: '' });
    expect(toastList.map((t) => [t.msg, t.kind])).toEqual([['DHD error (msgID=2)', 'error']]);
    s.rx({ msgID: 1, success: false, error: { code: 1290 } });
    expect(s.c.config).toMatchObject({ scanning: false, error: 'DHD: max connections exceeded on device' });
    expect(modeTable.dhd.status(s.c.coreId).text).toBe('DHD: max connections exceeded on device');
    // -1 stands for "nothing pending": a reply numbered -1 is no answer to anything.
    s.rx({ msgID: -1, success: false });
    expect(s.c.config.error).toBe('DHD: max connections exceeded on device');
    expect(toastList.at(-1)?.msg).toBe('DHD error (msgID=-1)');
    expect(s.sent()).toHaveLength(3);
  });

  it('ends a scan without faders after 6 s with the scan timeout', async () => {
    const s = await surface();
    await vi.advanceTimersByTimeAsync(5999);
    expect(s.c.config.scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: SCAN_TIMEOUT });
    expect(modeTable.dhd.status(s.c.coreId).text).toBe(SCAN_TIMEOUT);
  });

  it('a snapshot in time leaves no scan timeout behind', async () => {
    const s = await surface();
    answerScan(s);
    await vi.advanceTimersByTimeAsync(6000);
    expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: '' });
    expect(modeTable.dhd.status(s.c.coreId).text).toBe('10.0.0.1 · Live · 4 ch');
  });

  it('an empty address is refused before anything is sent', async () => {
    const s = await surface({ host: '  ', open: false });
    expect(s.c.config.error).toBe('IP[:PORT] required');
    expect(connects(s.id)).toBe(0);
  });

  it('a refused dhd_connect shows its text and schedules nothing', async () => {
    bridge.connectAnswer = () => Promise.reject('invalid address: 10.0.0.1/x');
    const s = await surface({ open: false });
    expect(s.c.config.error).toBe('invalid address: 10.0.0.1/x');
    await vi.advanceTimersByTimeAsync(30000);
    expect(connects(s.id)).toBe(1);
  });
});

describe('taking over a session (a page that came back)', () => {
  const HELD = 900;
  async function takenOver(held: unknown, token = '') {
    const id = `dhd-t${++serial}`;
    const c = dhdControllers.get(id);
    c.config.host = '10.0.0.1';
    c.config.token = token;
    bridge.takeAnswer = held;
    const from = bridge.calls.length;
    c.takeOver();
    await settle();
    const cmds = () => bridge.calls.slice(from).filter((x) => x.args.coreId === id);
    const rx = (msg: unknown) => emit({ coreId: id, session: HELD, text: JSON.stringify(msg), type: 'message' });
    return { c, id, cmds, rx, sent: () => frames(id, from) };
  }

  it.each([
    // [case, answer, token, frames sent at once, a connect]
    [
      'open, subscribed by the earlier page: only the faders and the range are read, ids after its own',
      { session: HELD, open: true, sent: 12, note: 'subscribed' },
      'tok',
      ['13 get /audio/mixers/0/faders/', '14 get /range/audio/mixers/0/faders/0/fader'],
      0,
    ],
    [
      'open, not subscribed yet: the whole scan on it, auth first',
      { session: HELD, open: true, sent: 3, note: '' },
      'tok',
      ['4 auth undefined'],
      0,
    ],
    ['still connecting: nothing until its "connected"', { session: HELD, open: false, sent: 0, note: '' }, '', [], 0],
    ['none held: a new session, as at a start', null, '', [], 1],
  ] as const)('%s', async (_, held, token, want, connects) => {
    const t = await takenOver(held, token);
    expect(t.sent().map((f) => [f.msgID, f.method, f.path].map(String).join(' '))).toEqual(want);
    expect(t.cmds().filter((x) => x.cmd === 'dhd_connect')).toHaveLength(connects);
    if (held && held.open) expect(t.c.config).toMatchObject({ connected: true, scanning: true });
  });

  it('an update before the fader read is answered waits for it; the answer makes the surface live', async () => {
    const t = await takenOver({ session: HELD, open: true, sent: 40, note: 'subscribed' });
    // The "connected" of the session, late: nothing starts twice.
    emit({ coreId: t.id, session: HELD, type: 'connected' });
    expect(t.sent()).toHaveLength(2);
    t.rx({ method: 'update', payload: { '0': { meter: { _input: [-3, -3] } } } });
    expect(t.c.faders).toEqual([]);
    const get = t.sent()[0];
    t.rx({ msgID: get.msgID, method: 'get', success: true, payload: faderMap });
    expect(t.c.faders.map((f) => [f.id, f.label, f.fader])).toEqual([
      [0, 'Mic 1', -10],
      [1, 'Default 2', -5],
      [2, 'Phone', 0],
      [10, 'Ch 11', 3],
    ]);
    expect(t.c.config).toMatchObject({ connected: true, scanning: false, error: '' });
    t.rx({ method: 'update', payload: { '1': { fader: -20 } } });
    expect(t.c.faders[1].fader).toBe(-20);
  });

  it('a scan notes on its session that it has subscribed, for a page that takes it over later', async () => {
    const s = await surface();
    expect(bridge.calls.filter((x) => x.cmd === 'dhd_note' && x.args.coreId === s.id)).toEqual([
      { cmd: 'dhd_note', args: { coreId: s.id, session: s.session(), note: 'subscribed' } },
    ]);
    const t = await takenOver({ session: HELD, open: true, sent: 3, note: '' });
    expect(t.cmds().filter((x) => x.cmd === 'dhd_note')).toHaveLength(1);
  });
});

describe('fader snapshots and updates', () => {
  it.each([
    ['nested under mixer "0"', { audio: { mixers: { '0': { faders: faderMap } } } }],
    ['nested in a mixer list', { audio: { mixers: [{ faders: faderMap }] } }],
    ['under the first mixer', { audio: { mixers: { main: { faders: faderMap } } } }],
    ['bare', { ...faderMap, path: '/x', '3': 'no object', '4x': { fader: 0 }, '5': null }],
  ])('reads the %s form into strips in id order', async (_form, payload) => {
    const s = await surface();
    answerScan(s, payload);
    expect(s.c.config.scanning).toBe(false);
    expect(s.c.faders).toEqual([
      {
        id: 0,
        label: 'Mic 1',
        fader: -10,
        on: true,
        pfl1: false,
        pfl2: false,
        solo: false,
        meter: { input: [-20, -22], afl: [-30, -31] },
      },
      {
        id: 1,
        label: 'Default 2',
        fader: -5,
        on: false,
        pfl1: false,
        pfl2: false,
        solo: false,
        meter: { input: [-160, -160], afl: [-160, -160] },
      },
      {
        id: 2,
        label: 'Phone',
        fader: 0,
        on: false,
        pfl1: false,
        pfl2: false,
        solo: true,
        meter: { input: [-160, -160], afl: [-160, -160] },
      },
      {
        id: 10,
        label: 'Ch 11',
        fader: 3,
        on: false,
        pfl1: true,
        pfl2: false,
        solo: false,
        meter: { input: [-160, -160], afl: [-160, -160] },
      },
    ]);
    expect(s.c.bindings).toEqual([0, 1, 2, 10, ...new Array(20).fill(-1)]);
  });

  it('leaves bindings alone once one is set, and binds at most 24 strips', async () => {
    const s = await surface();
    s.c.bindings[5] = 7;
    answerScan(s);
    expect(s.c.bindings).toEqual([-1, -1, -1, -1, -1, 7, ...new Array(18).fill(-1)]);

    const t = await surface();
    const many = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [String(i), {}]));
    answerScan(t, many);
    expect(t.c.faders).toHaveLength(30);
    expect(t.c.bindings).toEqual(Array.from({ length: 24 }, (_, i) => i));
  });

  it.each([
    ['no fader entries', { foo: { bar: 1 } }],
    ['null', null],
    ['a number', 5],
  ])('a reply with %s changes nothing', async (_what, payload) => {
    const s = await surface();
    s.rx({ msgID: 1, success: true, payload });
    expect(s.c.faders).toEqual([]);
    expect(s.c.config).toMatchObject({ scanning: true, error: '' });
  });

  it('patches the named fields of the strip with the same id', async () => {
    const s = await surface();
    answerScan(s);
    const strip0 = s.c.faders[0];
    const update = (payload: unknown) => s.rx({ method: 'update', path: '/audio/mixers/0/faders/', payload });
    update({
      audio: {
        mixers: { '0': { faders: { '0': { fader: -3.5, on: false, meter: { _input: [-6, -7], _afl: [0, 0] } } } } },
      },
    });
    update({ '10': { label: 'Guest', pfl1: false, solo: null }, '99': { fader: 0 }, '2': 'junk' });
    expect(s.c.faders[0]).toBe(strip0);
    expect(s.c.faders[0]).toMatchObject({
      fader: -3.5,
      on: false,
      label: 'Mic 1',
      meter: { input: [-6, -7], afl: [-30, -31] },
    });
    expect(s.c.faders[3]).toMatchObject({ id: 10, label: 'Guest', pfl1: false, solo: null, fader: 3 });
    expect(s.c.faders.map((f) => f.id)).toEqual([0, 1, 2, 10]);
  });

  it('a core riding eight faders and pushing meters, its console drawn: every strip keeps its meter lists, and the console shows the last levels', async () => {
    // A new list for each meter update is a new reactive list each time, on
    // top of the strip's; the web view's collector kept that litter for as
    // long as the meters ran, and the page grew by megabytes a minute.
    replaceSettings({});
    meterDesignState.design = 'segments';
    const s = await surface();
    const eight = Object.fromEntries(
      Array.from({ length: 8 }, (_, i) => [
        String(i),
        { label: `Mic ${i + 1}`, fader: -20, meter: { _input: [-60, -60] } },
      ]),
    );
    answerScan(s, eight);
    const view = render(ConsoleView, { props: { coreId: s.id, coreOverride: s.c } });
    const update = (payload: unknown) => s.rx({ method: 'update', path: '/audio/mixers/0/faders/', payload });
    const lists = new Set<unknown>();
    const level = (round: number, id: number) => -60 + ((round * 7 + id * 13) % 55);
    const ROUNDS = 200;
    for (let round = 0; round < ROUNDS; round++) {
      update({ [String(round % 8)]: { fader: -50 + (round % 110) / 2 } });
      const meters = Object.fromEntries(
        Array.from({ length: 8 }, (_, id) => [
          String(id),
          { meter: { _input: [level(round, id), level(round, id) - 2] } },
        ]),
      );
      update(meters);
      flushSync();
      for (const f of s.c.faders) lists.add(f.meter.input).add(f.meter.afl);
    }
    expect(lists.size).toBe(16);
    const last = ROUNDS - 1;
    expect(s.c.faders.map((f) => f.meter.input)).toEqual(
      Array.from({ length: 8 }, (_, id) => [level(last, id), level(last, id) - 2]),
    );
    const lit = Array.from(view.container.querySelectorAll('.channel-strip')).map((strip) =>
      Array.from(strip.querySelectorAll('.meter-col')).map((col) => col.querySelectorAll('.meter-seg.lit').length),
    );
    expect(lit).toEqual(
      Array.from({ length: 8 }, (_, id) => [segmentsForLevel(level(last, id)), segmentsForLevel(level(last, id) - 2)]),
    );
    cleanup();
  });

  it('takes an update as the snapshot while there are no strips', async () => {
    const s = await surface();
    s.rx({ method: 'update', payload: { '4': { label: 'Late' } } });
    expect(s.c.faders.map((f) => [f.id, f.label])).toEqual([[4, 'Late']]);
    expect(s.c.config.scanning).toBe(false);
    expect(s.c.bindings[0]).toBe(4);
  });

  it('a new snapshot is written onto the strips in place and cuts the list', async () => {
    const s = await surface();
    answerScan(s);
    const first = s.c.faders[0];
    s.rx({ msgID: 50, success: 1, payload: { '7': { label: 'Only' } } });
    expect(s.c.faders).toHaveLength(1);
    expect(s.c.faders[0]).toBe(first);
    expect(s.c.faders[0]).toMatchObject({ id: 7, label: 'Only', fader: 0, on: false });
  });

  it.each([
    [{ _min: -80, _max: 12 }, -80, 12],
    [{ _min: 5, _max: 5 }, -60, 10],
    [{ _min: '-80', _max: '12' }, -60, 10],
    [{ _min: 10, _max: -10 }, -60, 10],
    [{ _min: -80 }, -60, 10],
  ])('range answer %j gives %d … %d', async (payload, min, max) => {
    const s = await surface();
    s.rx({ msgID: 3, success: true, payload });
    expect([s.c.config.faderMin, s.c.config.faderMax]).toEqual([min, max]);
    expect(s.c.config.error).toBe('');
  });

  it('drops frames that are not JSON objects and unknown methods', async () => {
    const s = await surface();
    answerScan(s);
    const before = JSON.stringify(s.c.faders);
    for (const t of ['not json', '[1,2]', '"text"', 'null', '{"method":"notify","payload":{"0":{"fader":5}}}']) s.rx(t);
    expect(JSON.stringify(s.c.faders)).toBe(before);
    expect(s.c.config.error).toBe('');
  });

  it('finds faders in the forms the core sends', () => {
    expect(extractFaders({ audio: { mixers: [{ faders: { '1': {} } }] } })).toEqual({ '1': {} });
    expect(extractFaders({ audio: { mixers: [{ nofaders: true }] }, '3': {} })).toEqual({
      audio: { mixers: [{ nofaders: true }] },
      '3': {},
    });
    expect(extractFaders({ audio: {} })).toBeNull();
    expect(extractFaders(undefined)).toBeNull();
    expect(errorMessage({ msgID: 'x7' })).toBe('DHD error (msgID=x7)');
  });
});

describe('writes', () => {
  it('moves the strip at once and sends the set messages', async () => {
    const s = await surface();
    answerScan(s);
    const from = s.mark();
    s.c.setFader(0, -4.5);
    s.c.setOn(2, true);
    s.c.setPfl(10, false);
    s.c.setFader(1, -160);
    s.c.setFader(42, 0);
    expect(bridge.calls.slice(from).map((c) => c.args.text)).toEqual([
      '{"msgID":4,"method":"set","path":"/audio/mixers/0/faders/0/fader","payload":-4.5}',
      '{"msgID":5,"method":"set","path":"/audio/mixers/0/faders/2/on","payload":true}',
      '{"msgID":6,"method":"set","path":"/audio/mixers/0/faders/10/pfl1","payload":false}',
      '{"msgID":7,"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-160}',
      '{"msgID":8,"method":"set","path":"/audio/mixers/0/faders/42/fader","payload":0}',
    ]);
    expect(s.c.faders.map((f) => [f.fader, f.on, f.pfl1])).toEqual([
      [-4.5, true, false],
      [-160, false, false],
      [0, true, false],
      [3, false, false],
    ]);
    // The core's answer to a write is applied like any other.
    s.rx({ msgID: 4, method: 'set', success: true });
    s.rx({ method: 'update', payload: { '0': { fader: -4 } } });
    expect(s.c.faders[0].fader).toBe(-4);
  });

  it('the echo of an older write never undoes a newer move still waiting for its answer', async () => {
    const s = await surface();
    answerScan(s);
    const from = s.mark();
    // Two quick steps: the core answers and echoes the first while the second waits.
    s.c.setFader(0, -9.5);
    s.c.setFader(0, -9);
    s.rx({ msgID: 4, method: 'set', success: true });
    s.rx({ method: 'update', payload: { '0': { fader: -9.5, on: false } } });
    expect(s.c.faders[0]).toMatchObject({ fader: -9, on: false });
    // The next step starts from the newer value.
    s.c.setFader(0, s.c.faders[0].fader + 0.5);
    expect(bridge.calls.slice(from).map((c) => JSON.parse(c.args.text as string).payload)).toEqual([-9.5, -9, -8.5]);
    s.rx({ msgID: 5, method: 'set', success: true });
    s.rx({ method: 'update', payload: { '0': { fader: -9 } } });
    expect(s.c.faders[0].fader).toBe(-8.5);
    // Once every write is answered, the core's updates apply again.
    s.rx({ msgID: 6, method: 'set', success: true });
    s.rx({ method: 'update', payload: { '0': { fader: -8.5 } } });
    s.rx({ method: 'update', payload: { '0': { fader: -20 } } });
    expect(s.c.faders[0].fader).toBe(-20);
  });
});

describe('refused writes', () => {
  it('leave the surface live, show a passing notice and read the fader back', async () => {
    const s = await surface();
    answerScan(s);
    const live = () => modeTable.dhd.status(s.c.coreId);
    expect(live().text).toBe('10.0.0.1 · Live · 4 ch');
    toastList.length = 0;
    const from = s.mark();
    s.c.setFader(2, 6);
    s.c.setOn(0, false);
    s.rx({ msgID: 4, method: 'set', success: false, code: 403 });
    expect(live()).toMatchObject({ text: '10.0.0.1 · Live · 4 ch', err: false });
    expect(toastList.map((t) => [t.msg, t.kind])).toEqual([['Phone: write refused (DHD error (msgID=4))', 'error']]);
    expect(s.sent(from).slice(2)).toEqual([{ msgID: 6, method: 'get', path: '/audio/mixers/0/faders/2' }]);
    // The core's own value comes back onto the strip, bare or in a fader map.
    expect(s.c.faders.find((f) => f.id === 2)!.fader).toBe(6);
    s.rx({ msgID: 6, method: 'get', success: true, payload: { label: 'Phone', fader: -20, on: false } });
    expect(s.c.faders.find((f) => f.id === 2)!.fader).toBe(-20);
    s.rx({ msgID: 5, method: 'set', success: false, error: '1290' });
    s.rx({ msgID: 7, method: 'get', success: true, payload: { '0': { on: true } } });
    expect(s.c.faders[0].on).toBe(true);
    expect(toastList).toHaveLength(2);
    // A write that succeeds changes nothing more.
    s.c.setFader(1, -3);
    s.rx({ msgID: 8, method: 'set', success: true });
    expect(toastList).toHaveLength(2);
    expect(s.sent(from)).toHaveLength(5);
    expect(s.c.config.error).toBe('');
  });
});

describe('uptime watch and reconnecting', () => {
  it('an uptime request still unanswered when the next is due counts as frozen', async () => {
    const s = await surface();
    answerScan(s);
    const uptimeGets = () => s.sent().filter((r) => r.path === '/general/_uptime');
    await vi.advanceTimersByTimeAsync(15000);
    s.rx({ msgID: uptimeGets()[0].msgID, success: true, payload: 1000 });
    await vi.advanceTimersByTimeAsync(15000);
    expect(uptimeGets()).toHaveLength(2);
    expect(connects(s.id)).toBe(1);
    // No answer to the second: at the third the core counts as frozen.
    await vi.advanceTimersByTimeAsync(15000);
    expect(uptimeGets()).toHaveLength(2);
    expect(connects(s.id)).toBe(2);
    expect(s.c.config).toMatchObject({ connected: false, error: '' });
  });

  it.each([
    { name: 'silent through the scan', answered: false, rescans: true },
    { name: 'answering the scan without faders', answered: true, rescans: false },
  ])(
    'a scan timeout of a core $name: its next uptime answer starts the scan again: $rescans',
    async ({ answered, rescans }) => {
      const s = await surface({ token: 'secret' });
      const gets = (from = 0) => s.sent(from).filter((r) => r.method === 'get' && r.path === '/audio/mixers/0/faders/');
      if (answered) {
        const auth = s.sent().find((r) => r.method === 'auth')!;
        s.rx({ msgID: auth.msgID, success: true });
        s.rx({ msgID: gets()[0].msgID, success: true, payload: {} });
      }
      await vi.advanceTimersByTimeAsync(6000);
      expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: SCAN_TIMEOUT });
      await vi.advanceTimersByTimeAsync(9000);
      const mark = s.mark();
      const uptime = s
        .sent()
        .filter((r) => r.path === '/general/_uptime')
        .pop()!;
      s.rx({ msgID: uptime.msgID, success: true, payload: 1000 });
      if (!rescans) {
        expect(s.sent(mark)).toEqual([]);
        expect(s.c.config).toMatchObject({ scanning: false, error: SCAN_TIMEOUT });
        return;
      }
      // Authenticated and read as on "connected", and live with the faders.
      expect(s.c.config).toMatchObject({ connected: true, scanning: true, error: '' });
      const auth = s.sent(mark).find((r) => r.method === 'auth')!;
      expect(auth.token).toBe('secret');
      s.rx({ msgID: auth.msgID, success: true });
      expect(gets(mark)).toHaveLength(1);
      s.rx({ msgID: gets(mark)[0].msgID, success: true, payload: faderMap });
      expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: '' });
      expect(s.c.faders.map((f) => f.id)).toEqual([0, 1, 2, 10]);
      // Once: the next uptime answers start nothing more.
      await vi.advanceTimersByTimeAsync(15000);
      const after = s.mark();
      s.rx({
        msgID: s
          .sent()
          .filter((r) => r.path === '/general/_uptime')
          .pop()!.msgID,
        success: true,
        payload: 1015,
      });
      expect(s.sent(after)).toEqual([]);
      expect(connects(s.id)).toBe(1);
    },
  );

  it('a late answer to a scan that timed out brings the surface live', async () => {
    const s = await surface();
    await vi.advanceTimersByTimeAsync(6000);
    expect(s.c.config.error).toBe(SCAN_TIMEOUT);
    answerScan(s);
    expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: '' });
    expect(s.c.faders).toHaveLength(4);
  });

  it('gets the uptime every 15 s and reconnects once when it stands still', async () => {
    const s = await surface();
    answerScan(s);
    const uptimeGets = () => s.sent().filter((r) => r.path === '/general/_uptime');
    await vi.advanceTimersByTimeAsync(15000);
    const first = uptimeGets()[0];
    s.rx({ msgID: first.msgID, success: true, payload: 1000 });
    await vi.advanceTimersByTimeAsync(15000);
    s.rx({ msgID: uptimeGets()[1].msgID, success: false, payload: 1000 });
    await vi.advanceTimersByTimeAsync(15000);
    s.rx({ msgID: uptimeGets()[2].msgID, success: true, payload: 1015 });
    expect(connects(s.id)).toBe(1);
    await vi.advanceTimersByTimeAsync(15000);
    s.rx({ msgID: uptimeGets()[3].msgID, success: true, payload: 1015 });
    expect(connects(s.id)).toBe(2);
    // The new session starts from nothing, and is not shown connected before it is.
    expect(s.c.config).toMatchObject({ connected: false, scanning: false, error: '' });
    expect(s.c.faders).toEqual([]);
    await settle();
    await vi.advanceTimersByTimeAsync(60000);
    expect(connects(s.id)).toBe(2);
  });

  it('objects never count as the same uptime, and the comparison restarts on every "connected"', async () => {
    const s = await surface();
    const answerUptime = (payload: unknown) => {
      const get = s
        .sent()
        .filter((r) => r.path === '/general/_uptime')
        .pop()!;
      s.rx({ msgID: get.msgID, success: true, payload });
    };
    await vi.advanceTimersByTimeAsync(15000);
    answerUptime({ s: 1 });
    await vi.advanceTimersByTimeAsync(15000);
    answerUptime({ s: 1 });
    await vi.advanceTimersByTimeAsync(15000);
    answerUptime('up 5');
    s.dropped();
    await vi.advanceTimersByTimeAsync(15000);
    s.connected();
    await vi.advanceTimersByTimeAsync(15000);
    answerUptime('up 5');
    expect(connects(s.id)).toBe(2);
  });

  it('after a drop shows the reconnect text, idles the strips and connects again after 15 s', async () => {
    const s = await surface();
    answerScan(s);
    s.dropped();
    expect(s.c.config).toMatchObject({ connected: false, scanning: false, error: RECONNECTING });
    expect(s.c.faders.map((f) => [f.id, f.label, f.fader, f.on, f.pfl1, f.solo, f.meter.input])).toEqual([
      [0, 'Mic 1', -Infinity, false, false, false, [-160, -160]],
      [1, 'Default 2', -Infinity, false, false, false, [-160, -160]],
      [2, 'Phone', -Infinity, false, false, false, [-160, -160]],
      [10, 'Ch 11', -Infinity, false, false, false, [-160, -160]],
    ]);
    expect(modeTable.dhd.status(s.c.coreId).text).toBe(RECONNECTING);
    await vi.advanceTimersByTimeAsync(14999);
    expect(connects(s.id)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(connects(s.id)).toBe(2);
    await settle();
    s.connected();
    answerScan(s);
    expect(s.c.config).toMatchObject({ connected: true, scanning: false, error: '' });
  });

  it.each([
    ['a handshake failure', '10.0.0.1', 'connect failed: connection refused', 'connect failed: connection refused', 2],
    ['a drop without address', '', undefined, 'WS disconnected', 1],
  ])('%s', async (_what, host, error, text, connectCalls) => {
    const s = await surface();
    s.c.config.host = host;
    s.dropped(error);
    expect(s.c.config.error).toBe(text);
    await vi.advanceTimersByTimeAsync(15000);
    expect(connects(s.id)).toBe(connectCalls);
  });

  it.each([
    ['connect', (c: DhdController) => c.connect(), 2],
    ['disconnect', (c: DhdController) => c.disconnect(), 1],
  ])('%s meanwhile cancels the reconnect', async (_what, act, connectCalls) => {
    const s = await surface();
    s.dropped();
    await vi.advanceTimersByTimeAsync(5000);
    act(s.c);
    await vi.advanceTimersByTimeAsync(30000);
    expect(connects(s.id)).toBe(connectCalls);
  });
});

describe('sessions', () => {
  it('ignores a late "connected" of a session ended during its handshake', async () => {
    const s = await surface({ open: false });
    const ended = s.session();
    s.c.disconnect();
    emit({ coreId: s.id, session: ended, type: 'connected' });
    emit({ coreId: s.id, session: ended, text: '{"method":"update","payload":{"0":{}}}', type: 'message' });
    emit({ coreId: s.id, error: 'connect failed: timed out', session: ended, type: 'disconnected' });
    expect(s.c.config).toMatchObject({ connected: false, scanning: false, error: '' });
    expect(s.c.faders).toEqual([]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(s.sent()).toEqual([]);
    expect(connects(s.id)).toBe(1);
  });

  it('drops the events of a replaced session and takes those of the new one', async () => {
    const s = await surface();
    answerScan(s);
    const old = s.session();
    s.c.connect();
    await settle();
    emit({ coreId: s.id, session: old, type: 'disconnected' });
    emit({
      coreId: s.id,
      session: old,
      text: JSON.stringify({ msgID: 1, success: true, payload: faderMap }),
      type: 'message',
    });
    expect(s.c.config).toMatchObject({ connected: false, error: '' });
    expect(s.c.faders).toEqual([]);
    s.connected();
    expect(s.c.config).toMatchObject({ connected: true, scanning: true });
    await vi.advanceTimersByTimeAsync(20000);
    expect(connects(s.id)).toBe(2);
  });

  it('holds the events that overtake the answer of dhd_connect', async () => {
    let answer!: (n: number) => void;
    bridge.connectAnswer = () => new Promise((r) => (answer = r));
    const s = await surface({ open: false });
    emit({ coreId: s.id, session: 7, type: 'connected' });
    emit({ coreId: s.id, session: 8, type: 'connected' });
    expect(s.c.config.connected).toBe(false);
    answer(8);
    await settle();
    expect(s.c.config).toMatchObject({ connected: true, scanning: true });
    expect(s.sent()).toHaveLength(3);
  });

  it('a connect answered after Disconnect stays ended', async () => {
    let answer!: (n: number) => void;
    bridge.connectAnswer = () => new Promise((r) => (answer = r));
    const s = await surface({ open: false });
    emit({ coreId: s.id, session: 9, type: 'connected' });
    s.c.disconnect();
    answer(9);
    await settle();
    emit({ coreId: s.id, session: 9, type: 'connected' });
    expect(s.c.config.connected).toBe(false);
    expect(s.sent()).toEqual([]);
  });

  it('after Disconnect the strips rest and late frames are dropped', async () => {
    const s = await surface();
    answerScan(s);
    s.c.config.error = 'kept';
    s.c.disconnect();
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'dhd_disconnect', args: { coreId: s.id } });
    expect(s.c.config).toMatchObject({ connected: false, scanning: false, error: 'kept', host: '10.0.0.1' });
    expect(s.c.faders.every((f) => f.fader === -Infinity && !f.on)).toBe(true);
    s.rx({ method: 'update', payload: { '0': { fader: 0, on: true } } });
    expect(s.c.faders[0]).toMatchObject({ fader: -Infinity, on: false });
  });
});

describe('diagnostic log', () => {
  it('keeps the newest 40 frames while enabled, with the token masked', async () => {
    const id = `dhd-t${++serial}`;
    const c = dhdControllers.get(id);
    c.config.host = '10.0.0.1';
    c.config.token = 'sesame-42';
    c.connect();
    await settle();
    emit({ coreId: id, session: bridge.session, type: 'connected' });
    expect(c.log).toEqual([]);

    c.logConfig.enabled = true;
    c.connect();
    await settle();
    emit({ coreId: id, session: bridge.session, type: 'connected' });
    emit({ coreId: id, session: bridge.session, text: '{"msgID":1,"success":true}', type: 'message' });
    expect(c.log.map((e) => e.dir)).toEqual(['tx', 'tx', 'tx', 'rx', 'tx']);
    expect(c.log.at(-1)).toEqual({ dir: 'tx', text: '{"msgID":1,"method":"auth","token":"***"}' });
    expect(c.log[0].text).toBe('{"msgID":4,"method":"get","path":"/range/audio/mixers/0/faders/0/fader"}');
    expect(JSON.stringify(c.log)).not.toContain('sesame');
    // What went to the core carries the token as typed.
    expect(
      texts(id)
        .filter((t) => t.includes('"auth"'))
        .every((t) => t.includes('"token":"sesame-42"')),
    ).toBe(true);

    for (let i = 0; i < 50; i++) c.setOn(0, i % 2 === 0);
    expect(c.log).toHaveLength(40);
    expect(c.log[0].text).toContain('"msgID":54');
  });
});

describe('registry and listener', () => {
  it('registers the listener once and routes only to existing surfaces', async () => {
    const before = bridge.listenCalls;
    await dhdControllers.listen();
    await dhdControllers.listen();
    expect(bridge.listenCalls).toBe(before);

    const s = await surface({ open: false });
    for (const payload of [
      'not json',
      42,
      JSON.stringify({ coreId: s.id }),
      JSON.stringify({ coreId: 'dhd-unknown', type: 'connected' }),
    ]) {
      bridge.handler!({ payload });
    }
    emit({ coreId: s.id, session: s.session(), type: 'hello' });
    expect(s.c.config.connected).toBe(false);
    s.connected();
    expect(s.c.config.connected).toBe(true);
    expect(dhdControllers.get(s.id)).toBe(s.c);

    dhdControllers.drop(s.id);
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'dhd_disconnect', args: { coreId: s.id } });
    expect(dhdControllers.get(s.id)).not.toBe(s.c);
  });
});
