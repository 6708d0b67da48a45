// The DHD API mode's controller and its registry, one controller per surface.
//
// The controller speaks the core's WebSocket control API in JSON text frames
// through the back end's DHD transport (`dhd_connect`, `dhd_send`,
// `dhd_disconnect`, the event "dhd:event"): it authenticates with the
// surface's token, reads mixer 0's faders into strip records, follows the
// core's pushed updates, writes levels, ON and PFL, watches the core's uptime
// to notice a frozen or silent core and reconnects after a drop. A core that
// was silent through the scan of a new session (so the scan timed out) is
// scanned once more when it answers an uptime request again.
//
// Only the refusals that leave the surface without a working session (the
// token refused, the fader read refused, no faders within the scan time)
// take the status line's place of "Live". A refused write is a passing
// notice, and the fader it was meant for is read back from the core, so the
// strip shows the core's level again and not the one that was refused.
//
// Every event of the transport carries the number of the session that sent
// it, and `dhd_connect` answers with the number of the session it started.
// The controller only listens to the session it started last and has not
// ended, so a late event of a session the operator has already left (a
// handshake that completes after Disconnect, the replies of a replaced
// session) never reaches the surface.

import { registry } from './registry';
import { invoke } from '../lib/bridge';
import { eventObject, listenerOnce } from './link';
import { reactive } from './reactive.svelte';
import { showToast } from '../components/toasts';
import {
  DEFAULT_FADER_MAX,
  DEFAULT_FADER_MIN,
  emptyBindings,
  parseFaderId,
  SILENCE,
  STRIP_POSITIONS,
  type LogEntry,
  type ModeConfig,
  type ModeController,
  type StripRecord,
} from './types';

export interface DhdConfig extends ModeConfig {
  faderMin: number;
  faderMax: number;
}

export const DHD_EVENT = 'dhd:event';

export const ADDRESS_REQUIRED = 'IP[:PORT] required';
export const SCAN_TIMEOUT = 'Scan timeout — check WS log (⌥)';
export const RECONNECTING = 'WS disconnected — reconnecting…';
export const DISCONNECTED = 'WS disconnected';

export const AUTH_TIMEOUT_MS = 1500;
export const SCAN_TIMEOUT_MS = 6000;
export const UPTIME_INTERVAL_MS = 15000;
export const RECONNECT_DELAY_MS = 15000;
/** Writes remembered until the core answers them (the oldest is forgotten first). */
export const PENDING_WRITES_LIMIT = 256;
/** How long the notice of a refused write stays. */
export const REFUSED_NOTICE_MS = 5000;
/** Entries the diagnostic log keeps, newest first. */
export const LOG_LIMIT = 40;

export const FADERS_PATH = '/audio/mixers/0/faders/';
export const RANGE_PATH = '/range/audio/mixers/0/faders/0/fader';
export const UPTIME_PATH = '/general/_uptime';

const ERROR_TEXTS: Record<number, string> = {
  1280: 'DHD: token required',
  1281: 'DHD: invalid token',
  1290: 'DHD: max connections exceeded on device',
};

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null;
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null;
}

/** The core's success flag: true, "true", "True", "1" or 1; anything else fails. */
export function isSuccess(v: unknown): boolean {
  return v === true || v === 'true' || v === 'True' || v === '1' || v === 1;
}

/** A number, or a text that reads as one. */
function numeric(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** The error code of a failed reply: its `code`, else its error's `code`, else `error` itself. */
export function errorCode(reply: Json): number | null {
  const c = numeric(reply.code);
  if (c !== null) return c;
  const e = reply.error;
  return numeric(isObject(e) ? e.code : e);
}

/** The status-line text of a failed reply. */
export function errorMessage(reply: Json): string {
  const code = errorCode(reply);
  if (code !== null && code in ERROR_TEXTS) return ERROR_TEXTS[code];
  return `DHD error (msgID=${String(reply.msgID)})`;
}

function hasFaderEntry(m: Json): boolean {
  return Object.entries(m).some(([k, v]) => parseFaderId(k) !== null && isObject(v));
}

/**
 * The fader objects of a payload: under `audio.mixers` (element 0, else the
 * first mixer) when the payload has that form, else the payload itself when
 * it holds at least one fader entry.
 */
export function extractFaders(p: unknown): Json | null {
  if (!isObject(p)) return null;
  const audio = p.audio;
  if (isObject(audio) && isObject(audio.mixers)) {
    const mixers = audio.mixers;
    const first = present(mixers['0']) ? mixers['0'] : Object.values(mixers)[0];
    if (isObject(first) && isObject(first.faders)) return first.faders;
  }
  return hasFaderEntry(p) ? p : null;
}

function levelPair(v: unknown): number[] {
  return Array.isArray(v) ? v : [SILENCE, SILENCE];
}

/** The strip record of one of the core's fader objects. */
export function stripRecord(id: number, o: Json): StripRecord {
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const meter = isObject(o.meter) ? o.meter : {};
  return {
    id,
    label: text(o.label) ?? text(o._defaultlabel) ?? `Ch ${id + 1}`,
    fader: (present(o.fader) ? o.fader : 0) as number,
    on: (present(o.on) ? o.on : false) as boolean,
    pfl1: (present(o.pfl1) ? o.pfl1 : false) as boolean,
    pfl2: (present(o.pfl2) ? o.pfl2 : false) as boolean,
    solo: (present(o.solo) ? o.solo : false) as boolean,
    meter: {
      input: present(meter._input) ? levelPair(meter._input) : [SILENCE, SILENCE],
      afl: present(meter._afl) ? levelPair(meter._afl) : [SILENCE, SILENCE],
    },
  };
}

/** A fader object's entries with numeric keys, as (id, object) in ascending id order. */
function faderEntries(m: Json): [number, Json][] {
  const out: [number, Json][] = [];
  for (const [k, v] of Object.entries(m)) {
    const id = parseFaderId(k);
    if (id !== null && isObject(v)) out.push([id, v]);
  }
  return out.sort((a, b) => a[0] - b[0]);
}

type Timer = ReturnType<typeof setTimeout>;

/** Notes a request awaiting its answer; past the limit the oldest is forgotten. */
function remember(pending: Map<number, number>, msgID: number, fader: number): void {
  pending.set(msgID, fader);
  if (pending.size > PENDING_WRITES_LIMIT) pending.delete(pending.keys().next().value as number);
}

/** One "dhd:event" as the transport writes it. */
export interface DhdEvent {
  coreId: string;
  type: string;
  session?: unknown;
  text?: unknown;
  error?: unknown;
}

function sameSession(a: unknown, b: unknown): boolean {
  return present(a) || present(b) ? a === b : true;
}

/** Calls a command; a mock or a broken bridge that throws becomes a rejection. */
function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return Promise.resolve(invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export class DhdController implements ModeController<DhdConfig> {
  readonly config: DhdConfig = reactive<DhdConfig>({
    host: '',
    token: '',
    connected: false,
    scanning: false,
    error: '',
    faderMin: DEFAULT_FADER_MIN,
    faderMax: DEFAULT_FADER_MAX,
  });
  readonly log: LogEntry[] = reactive<LogEntry[]>([]);
  readonly logConfig: { enabled: boolean } = reactive({ enabled: false });
  readonly #lists = reactive({ faders: [] as StripRecord[], bindings: emptyBindings() });

  _msgId = 0;
  _authId = -1;
  _getId = -1;
  _rangeId = -1;
  _uptimeId = -1;
  _lastUptime: unknown = undefined;
  _hasUptime = false;
  _authTimer: Timer | null = null;
  _scanTimer: Timer | null = null;
  _reconnectTimer: Timer | null = null;
  _uptimeTimer: ReturnType<typeof setInterval> | null = null;
  _ignoreIncoming = false;
  // Whether the core has said anything since "connected", and whether a scan
  // timed out while it had not: the core was silent, and the scan is started
  // once more when an uptime answer shows it is back.
  _heard = false;
  _rescanWhenBack = false;
  // Requests whose failure is not the surface's: writes (message id -> fader
  // id) and the read-backs of refused writes (message id -> fader id).
  _writes = new Map<number, number>();
  /**
   * The newest write of each strip field still waiting for its answer
   * ("<id>/<field>" → msgID and value). While one waits, an update that
   * carries another value for that field is the core's echo of an older
   * write of ours and is not applied: it would undo the operator's newer
   * move, and the next key step would start from the older value.
   */
  _unanswered = new Map<string, { msgID: number; value: unknown }>();
  _rereads = new Map<number, number>();

  // The session whose events count: its number as `dhd_connect` answered it,
  // `#live` while it runs. While a connect is unanswered its events wait in
  // `#early` (they may overtake the answer).
  #session: unknown = undefined;
  #live = false;
  #early: DhdEvent[] | null = null;
  #attempt = 0;

  constructor(readonly coreId: string) {}

  get faders(): StripRecord[] {
    return this.#lists.faders;
  }
  set faders(list: StripRecord[]) {
    this.#lists.faders = list;
  }
  get bindings(): number[] {
    return this.#lists.bindings;
  }

  // ---- operator actions ----------------------------------------------------

  connect(): void {
    this._ignoreIncoming = false;
    this._stopTimers();
    this.#endSession();
    const c = this.config;
    c.error = '';
    c.scanning = false;
    // A new session is not connected until the transport says so; keeping the
    // old flag would show a surface that is re-handshaking as live.
    c.connected = false;
    c.faderMin = DEFAULT_FADER_MIN;
    c.faderMax = DEFAULT_FADER_MAX;
    this.faders.length = 0;
    this._msgId = 0;
    this._authId = this._getId = this._rangeId = -1;
    this._writes.clear();
    this._unanswered.clear();
    this._rereads.clear();

    const addr = c.host.trim();
    if (addr === '') {
      c.error = ADDRESS_REQUIRED;
      return;
    }
    const attempt = ++this.#attempt;
    this.#early = [];
    call('dhd_connect', { coreId: this.coreId, addr }).then(
      (session) => {
        if (attempt !== this.#attempt) return;
        const early = this.#early ?? [];
        this.#early = null;
        this.#session = session ?? undefined;
        this.#live = true;
        for (const ev of early) this._onEvent(ev);
      },
      (err) => {
        if (attempt !== this.#attempt) return;
        this.#early = null;
        c.error = String(err);
      },
    );
  }

  disconnect(): void {
    this._ignoreIncoming = true;
    this._stopTimers();
    this.#endSession();
    call('dhd_disconnect', { coreId: this.coreId }).catch(() => {});
    this.config.connected = false;
    this.config.scanning = false;
    this._setIdle();
  }

  setFader(id: number, db: number): void {
    const s = this.#strip(id);
    if (s) s.fader = db;
    this._wsSet(id, 'fader', db);
  }

  setOn(id: number, on: boolean): void {
    const s = this.#strip(id);
    if (s) s.on = on;
    this._wsSet(id, 'on', on);
  }

  setPfl(id: number, on: boolean): void {
    const s = this.#strip(id);
    if (s) s.pfl1 = on;
    this._wsSet(id, 'pfl1', on);
  }

  // ---- events of the transport ---------------------------------------------

  /** Routes one event of the transport, dropping those of ended sessions. */
  _onEvent(ev: DhdEvent): void {
    if (this.#early) {
      this.#early.push(ev);
      return;
    }
    if (!this.#live || !sameSession(ev.session, this.#session)) return;
    switch (ev.type) {
      case 'connected':
        this._onConnected();
        break;
      case 'message':
        this._onMessage(typeof ev.text === 'string' ? ev.text : '');
        break;
      case 'disconnected':
        this.#live = false;
        this._onDisconnected(typeof ev.error === 'string' ? ev.error : undefined);
        break;
    }
  }

  _onConnected(): void {
    const c = this.config;
    c.connected = true;
    this._heard = false;
    this._startUptimeWatch();
    this.#beginScan();
  }

  /** Authenticates when a token is set, then reads the faders, within the scan time. */
  #beginScan(): void {
    const c = this.config;
    c.scanning = true;
    c.error = '';
    this._rescanWhenBack = false;
    if (c.token.trim() === '') {
      this._startScan();
    } else {
      this._authId = this._wsAuth();
      this._clearTimer('_authTimer');
      this._authTimer = setTimeout(() => {
        this._authTimer = null;
        if (this._authId >= 0) this._startScan();
      }, AUTH_TIMEOUT_MS);
    }
    this._clearTimer('_scanTimer');
    this._scanTimer = setTimeout(() => {
      this._scanTimer = null;
      if (this.config.scanning) {
        this.config.scanning = false;
        this.config.error = SCAN_TIMEOUT;
        this._rescanWhenBack = !this._heard;
      }
    }, SCAN_TIMEOUT_MS);
  }

  _onMessage(text: string): void {
    this.#logEntry('rx', text);
    if (this._ignoreIncoming) return;
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!isObject(msg) || Array.isArray(msg)) return;
    this._heard = true;
    if (present(msg.msgID)) {
      this.#onReply(msg);
    } else if (msg.method === 'update') {
      const m = extractFaders(msg.payload);
      if (!m) return;
      if (this.faders.length === 0) {
        this._applySnapshot(m);
        return;
      }
      for (const [k, v] of Object.entries(m)) {
        const id = parseFaderId(k);
        if (id !== null && isObject(v)) this._patchFader(id, this.#withoutOwnEchoes(id, v));
      }
    }
  }

  /** The update's fields for strip `id`, less the echoes of our own older writes. */
  #withoutOwnEchoes(id: number, o: Json): Json {
    let out = o;
    for (const field of Object.keys(o)) {
      const w = this._unanswered.get(`${id}/${field}`);
      if (!w || w.value === o[field]) continue;
      if (out === o) out = { ...o };
      delete out[field];
    }
    return out;
  }

  _onDisconnected(error?: string): void {
    this._stopUptimeWatch();
    const c = this.config;
    c.connected = false;
    c.scanning = false;
    this._setIdle();
    const err = error !== undefined && error !== '' ? error : null;
    if (c.host.trim() !== '') {
      c.error = err ?? RECONNECTING;
      this._clearTimer('_reconnectTimer');
      this._reconnectTimer = setTimeout(() => {
        this._reconnectTimer = null;
        if (this.config.host.trim() !== '' && !this.config.connected) this.connect();
      }, RECONNECT_DELAY_MS);
    } else {
      c.error = err ?? DISCONNECTED;
    }
  }

  // ---- replies -------------------------------------------------------------

  #onReply(msg: Json): void {
    const id = numeric(msg.msgID);
    const ok = isSuccess(msg.success);
    const pending = (p: number) => p > 0 && id === p;
    const c = this.config;

    if (pending(this._authId)) {
      this._clearTimer('_authTimer');
      if (!ok && c.token !== '') {
        this._authId = -1;
        c.error = errorMessage(msg);
        c.scanning = false;
      } else {
        this._startScan();
      }
      return;
    }
    if (pending(this._rangeId)) {
      this._rangeId = -1;
      const p = msg.payload;
      if (ok && isObject(p)) {
        const min = p._min;
        const max = p._max;
        if (typeof min === 'number' && typeof max === 'number' && Number.isFinite(min) && Number.isFinite(max) && min < max) {
          c.faderMin = min;
          c.faderMax = max;
        }
      }
      return;
    }
    if (pending(this._uptimeId)) {
      this._uptimeId = -1;
      if (!ok) return;
      const v = msg.payload;
      // Numbers, texts and truth values compare by value, objects never.
      if (this._hasUptime && v === this._lastUptime) {
        // The core answers but its clock stands still: it is frozen.
        this.connect();
        return;
      }
      this._lastUptime = v;
      this._hasUptime = present(v);
      // The scan timed out while the core was silent; it answers again.
      if (this._rescanWhenBack && c.connected) this.#beginScan();
      return;
    }
    if (id !== null && this._rereads.has(id)) {
      const fader = this._rereads.get(id)!;
      this._rereads.delete(id);
      if (ok) this.#applyReread(fader, msg.payload);
      return;
    }
    if (id !== null && this._writes.has(id)) {
      const fader = this._writes.get(id)!;
      this._writes.delete(id);
      for (const [key, w] of this._unanswered) if (w.msgID === id) this._unanswered.delete(key);
      if (!ok) {
        // The surface stays live: say so in passing and show the core's value again.
        const label = this.#strip(fader)?.label ?? `Ch ${fader + 1}`;
        showToast(`${label}: write refused (${errorMessage(msg)})`, 'error', REFUSED_NOTICE_MS);
        remember(this._rereads, this._wsGet(`${FADERS_PATH}${fader}`), fader);
        return;
      }
    }
    if (!ok) {
      if (pending(this._getId)) {
        // The fader read refused: the surface has nothing to show.
        c.error = errorMessage(msg);
        c.scanning = false;
      } else {
        showToast(errorMessage(msg), 'error', REFUSED_NOTICE_MS);
      }
      return;
    }
    const m = extractFaders(msg.payload);
    if (m) {
      if (pending(this._getId)) this._getId = -1;
      this._applySnapshot(m);
    }
  }

  /** A fader read back after a refused write: the fader object, bare or in a fader map. */
  #applyReread(fader: number, payload: unknown): void {
    const m = extractFaders(payload);
    if (m) {
      for (const [k, v] of Object.entries(m)) {
        const id = parseFaderId(k);
        if (id !== null && isObject(v)) this._patchFader(id, v);
      }
    } else if (isObject(payload) && !Array.isArray(payload)) {
      this._patchFader(fader, payload);
    }
  }

  // ---- strips --------------------------------------------------------------

  _applySnapshot(m: Json): void {
    const records = faderEntries(m).map(([id, o]) => stripRecord(id, o));
    if (records.length === 0) return;
    const list = this.faders;
    records.forEach((r, i) => {
      if (i < list.length) Object.assign(list[i], r);
      else list.push(r);
    });
    list.length = records.length;
    this.config.scanning = false;
    // The faders came after all (a late answer to a scan that timed out).
    if (this.config.error === SCAN_TIMEOUT) this.config.error = '';
    this._rescanWhenBack = false;
    const b = this.bindings;
    if (b.every((x) => x < 0)) {
      for (let i = 0; i < STRIP_POSITIONS && i < records.length; i++) b[i] = records[i].id;
    }
  }

  _patchFader(id: number, o: Json): void {
    const s = this.#strip(id);
    if (!s) return;
    const target = s as unknown as Json;
    for (const k of ['label', 'fader', 'on', 'pfl1', 'pfl2', 'solo']) {
      if (k in o) target[k] = o[k];
    }
    if (isObject(o.meter) && present(o.meter._input)) s.meter.input = levelPair(o.meter._input);
  }

  _setIdle(): void {
    for (const s of this.faders) {
      s.fader = -Infinity;
      s.on = s.pfl1 = s.pfl2 = s.solo = false;
      s.meter.input = [SILENCE, SILENCE];
      s.meter.afl = [SILENCE, SILENCE];
    }
  }

  #strip(id: number): StripRecord | undefined {
    return this.faders.find((r) => r.id === id);
  }

  // ---- requests ------------------------------------------------------------

  _nextId(): number {
    return ++this._msgId;
  }

  _send(msg: Json, logged?: Json): void {
    const text = JSON.stringify(msg);
    this.#logEntry('tx', logged ? JSON.stringify(logged) : text);
    call('dhd_send', { coreId: this.coreId, text }).catch(() => {});
  }

  _wsAuth(): number {
    const msgID = this._nextId();
    // The token is sent as typed, but never kept in the log.
    this._send({ msgID, method: 'auth', token: this.config.token }, { msgID, method: 'auth', token: '***' });
    return msgID;
  }

  _wsGet(path: string): number {
    const msgID = this._nextId();
    this._send({ msgID, method: 'get', path });
    return msgID;
  }

  _wsSubscribe(path: string): number {
    const msgID = this._nextId();
    this._send({ msgID, method: 'subscribe', path });
    return msgID;
  }

  _wsSet(id: number, field: string, payload: number | boolean): number {
    const msgID = this._nextId();
    remember(this._writes, msgID, id);
    this._unanswered.set(`${id}/${field}`, { msgID, value: payload });
    if (this._unanswered.size > PENDING_WRITES_LIMIT) this._unanswered.delete(this._unanswered.keys().next().value as string);
    this._send({ msgID, method: 'set', path: `${FADERS_PATH}${id}/${field}`, payload });
    return msgID;
  }

  _startScan(): void {
    this._authId = -1;
    this._getId = this._wsGet(FADERS_PATH);
    this._wsSubscribe(FADERS_PATH);
    this._rangeId = this._wsGet(RANGE_PATH);
  }

  // ---- timers --------------------------------------------------------------

  _startUptimeWatch(): void {
    this._stopUptimeWatch();
    this._uptimeTimer = setInterval(() => {
      if (!this.config.connected) return;
      if (this._uptimeId > 0) {
        // The last request is still unanswered when the next is due: the
        // core has gone silent, which counts as frozen.
        this.connect();
        return;
      }
      this._uptimeId = this._wsGet(UPTIME_PATH);
    }, UPTIME_INTERVAL_MS);
  }

  _stopUptimeWatch(): void {
    if (this._uptimeTimer !== null) clearInterval(this._uptimeTimer);
    this._uptimeTimer = null;
    this._uptimeId = -1;
    this._lastUptime = undefined;
    this._hasUptime = false;
  }

  _clearTimer(name: '_authTimer' | '_scanTimer' | '_reconnectTimer'): void {
    const t = this[name];
    if (t !== null) clearTimeout(t);
    this[name] = null;
  }

  _stopTimers(): void {
    this._clearTimer('_authTimer');
    this._clearTimer('_scanTimer');
    this._clearTimer('_reconnectTimer');
    this._stopUptimeWatch();
  }

  // ---- sessions and log ----------------------------------------------------

  /** Forget the running session and any unanswered connect: their events are dropped. */
  #endSession(): void {
    this.#attempt++;
    this.#early = null;
    this.#live = false;
    this.#session = undefined;
  }

  #logEntry(dir: 'tx' | 'rx', text: string): void {
    if (!this.logConfig.enabled) return;
    this.log.unshift({ dir, text });
    if (this.log.length > LOG_LIMIT) this.log.length = LOG_LIMIT;
  }
}

const controllers = registry((coreId) => new DhdController(coreId));

/** The surface's DHD API controller, created when the surface has none. */
export function getDhdController(coreId: string): DhdController {
  return controllers.get(coreId);
}

/** Disconnect and forget the surface's DHD API controller, if it has one. */
export function dropDhdController(coreId: string): void {
  controllers.take(coreId)?.disconnect();
}

/** Hands one "dhd:event" payload to the controller of its surface, if there is one. */
export function routeDhdEvent(payload: unknown): void {
  const ev = eventObject(payload);
  if (!ev || typeof ev.type !== 'string') return;
  controllers.find(ev.coreId)?._onEvent(ev as unknown as DhdEvent);
}

/** Registers the one "dhd:event" listener of the page (once per page load). */
export const listenDhdEvents = listenerOnce(DHD_EVENT, routeDhdEvent);
