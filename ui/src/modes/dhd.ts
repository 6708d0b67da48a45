// The DHD API mode's controller and its registry, one controller per surface.
//
// This controller does not open a link yet: it keeps the mode's state, checks
// the address and stays idle. The DHD link replaces the bodies of `connect`,
// `disconnect` and the set operations.

import { reactive } from './reactive.svelte';
import {
  DEFAULT_FADER_MAX,
  DEFAULT_FADER_MIN,
  emptyBindings,
  SILENCE,
  type LogEntry,
  type ModeConfig,
  type ModeController,
  type StripRecord,
} from './types';

export interface DhdConfig extends ModeConfig {
  faderMin: number;
  faderMax: number;
}

export const ADDRESS_REQUIRED = 'IP[:PORT] required';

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
  readonly logConfig: Record<string, unknown> = reactive<Record<string, unknown>>({});
  readonly #lists = reactive({ faders: [] as StripRecord[], bindings: emptyBindings() });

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
    this.config.error = '';
    this.config.scanning = false;
    this.config.faderMin = DEFAULT_FADER_MIN;
    this.config.faderMax = DEFAULT_FADER_MAX;
    this.faders.length = 0;
    if (this.config.host.trim() === '') {
      this.config.error = ADDRESS_REQUIRED;
    }
  }

  disconnect(): void {
    this.config.connected = false;
    this.config.scanning = false;
    for (const s of this.faders) {
      s.fader = -Infinity;
      s.on = s.pfl1 = s.pfl2 = s.solo = false;
      s.meter.input = [SILENCE, SILENCE];
      s.meter.afl = [SILENCE, SILENCE];
    }
  }

  setFader(id: number, db: number): void {
    const s = this.faders.find((r) => r.id === id);
    if (s) s.fader = db;
  }

  setOn(id: number, on: boolean): void {
    const s = this.faders.find((r) => r.id === id);
    if (s) s.on = on;
  }

  setPfl(id: number, on: boolean): void {
    const s = this.faders.find((r) => r.id === id);
    if (s) s.pfl1 = on;
  }
}

const controllers = new Map<string, DhdController>();

/** The surface's DHD API controller, created when the surface has none. */
export function getDhdController(coreId: string): DhdController {
  let c = controllers.get(coreId);
  if (!c) {
    c = new DhdController(coreId);
    controllers.set(coreId, c);
  }
  return c;
}

/** Disconnect and forget the surface's DHD API controller, if it has one. */
export function dropDhdController(coreId: string): void {
  const c = controllers.get(coreId);
  if (!c) return;
  controllers.delete(coreId);
  c.disconnect();
}
