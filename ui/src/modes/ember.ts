// The Ember+ mode's controller and its registry, one controller per surface.
//
// The back end does the protocol work (discovery, channel mapping,
// subscriptions, writes); this controller starts and stops the surface's
// link with `ember_connect` / `ember_disconnect`, turns the operator's moves
// into `ember_send` messages and keeps `config` and `faders` in step with the
// "ember:event" state events. A strip shows a new value only when the core
// reports it. Events that arrive between `disconnect` and the next `connect`
// change nothing.

import { registry } from './registry';
import { invoke } from '../lib/bridge';
import { eventObject, listenerOnce } from './link';
import { reactive } from './reactive.svelte';
import {
  DEFAULT_FADER_MAX,
  DEFAULT_FADER_MIN,
  emptyBindings,
  STRIP_POSITIONS,
  type LogEntry,
  type ModeConfig,
  type ModeController,
  type StripRecord,
} from './types';

export interface EmberConfig extends ModeConfig {
  faderMin: number;
  faderMax: number;
}

export const ADDRESS_REQUIRED = 'IP[:PORT] required';
export const EMBER_EVENT = 'ember:event';

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Calls a command; a mock or a broken bridge that throws becomes a rejection. */
function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return Promise.resolve(invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The strip record of one channel of a state event. */
export function emberStrip(ch: Json): StripRecord {
  return {
    id: ch.id as number,
    label: typeof ch.label === 'string' ? ch.label : '',
    fader: typeof ch.fader === 'number' ? ch.fader : -Infinity,
    on: ch.on === true,
    pfl1: ch.pfl === true,
    pfl2: false,
    solo: false,
    meter: { input: [], afl: [] },
    pflWritable: ch.pflWritable !== false,
    onWritable: ch.onWritable !== false,
  };
}

export class EmberController implements ModeController<EmberConfig> {
  readonly config: EmberConfig = reactive<EmberConfig>({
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

  _ignoreIncoming = false;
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

  connect(): void {
    this._ignoreIncoming = false;
    const c = this.config;
    const addr = c.host.trim();
    if (addr === '') {
      c.error = ADDRESS_REQUIRED;
      return;
    }
    c.scanning = true;
    c.error = '';
    c.faderMin = DEFAULT_FADER_MIN;
    c.faderMax = DEFAULT_FADER_MAX;
    const attempt = ++this.#attempt;
    call('ember_connect', { coreId: this.coreId, addr }).catch((err) => {
      // Only the latest connect speaks for the surface.
      if (attempt !== this.#attempt) return;
      c.error = String(err);
      c.scanning = false;
    });
  }

  disconnect(): void {
    this._ignoreIncoming = true;
    this.#attempt++;
    call('ember_disconnect', { coreId: this.coreId }).catch(() => {});
    this.config.connected = false;
    this.config.scanning = false;
    this.config.error = '';
    this._setIdle();
  }

  setFader(id: number, db: number): void {
    this._send({ type: 'setFader', ch: id, value: db });
  }

  setOn(id: number, on: boolean): void {
    this._send({ type: 'setOn', ch: id, value: on });
  }

  setPfl(id: number, on: boolean): void {
    this._send({ type: 'setPfl', ch: id, value: on });
  }

  _send(message: Json): void {
    call('ember_send', { coreId: this.coreId, text: JSON.stringify(message) }).catch(() => {});
  }

  _setIdle(): void {
    for (const s of this.faders) {
      s.fader = -Infinity;
      s.on = s.pfl1 = s.pfl2 = s.solo = false;
      s.meter.input = [];
      s.meter.afl = [];
    }
  }

  /** Applies one parsed state event of the back end. */
  _applyState(ev: Json): void {
    if (this._ignoreIncoming) return;
    const c = this.config;
    c.connected = ev.connected === true;
    c.scanning = ev.scanning === true;
    c.error = typeof ev.error === 'string' ? ev.error : '';
    const list = Array.isArray(ev.faders) ? ev.faders.filter(isObject) : [];
    if (list.length === 0) {
      if (!c.connected) this._setIdle();
      return;
    }
    const same = this.faders.length === list.length && list.every((ch, i) => this.faders[i].id === ch.id);
    if (same) {
      list.forEach((ch, i) => {
        const s = this.faders[i];
        const n = emberStrip(ch);
        if (s.label !== n.label) s.label = n.label;
        if (s.fader !== n.fader) s.fader = n.fader;
        if (s.on !== n.on) s.on = n.on;
        if (s.pfl1 !== n.pfl1) s.pfl1 = n.pfl1;
        if (s.pflWritable !== n.pflWritable) s.pflWritable = n.pflWritable;
        if (s.onWritable !== n.onWritable) s.onWritable = n.onWritable;
      });
    } else {
      this.faders = list.map(emberStrip);
    }
    for (const ch of list) {
      const { faderMin: min, faderMax: max } = ch;
      if (typeof min === 'number' && typeof max === 'number' && Number.isFinite(min) && Number.isFinite(max) && min < max) {
        c.faderMin = min;
        c.faderMax = max;
        break;
      }
    }
    if (this.bindings.every((b) => b < 0)) {
      const n = Math.min(STRIP_POSITIONS, this.faders.length);
      for (let i = 0; i < n; i++) this.bindings[i] = this.faders[i].id;
    }
  }
}

const controllers = registry((coreId) => new EmberController(coreId));

/** The surface's Ember+ controller, created when the surface has none. */
export function getEmberController(coreId: string): EmberController {
  return controllers.get(coreId);
}

/** Disconnect and forget the surface's Ember+ controller, if it has one. */
export function dropEmberController(coreId: string): void {
  controllers.take(coreId)?.disconnect();
}

/** Hands one "ember:event" payload to the controller of its surface, if there is one. */
export function routeEmberEvent(payload: unknown): void {
  const ev = eventObject(payload);
  if (ev) controllers.find(ev.coreId)?._applyState(ev);
}

/** Registers the one "ember:event" listener of the page (once per page load). */
export const listenEmberEvents = listenerOnce(EMBER_EVENT, routeEmberEvent);
