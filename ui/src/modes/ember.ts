// The Ember+ mode's controller and its registry, one controller per surface.
//
// This controller does not open a link yet: it keeps the mode's state, checks
// the address and stays idle. The Ember+ link replaces the bodies of
// `connect`, `disconnect` and the set operations.

import { registry } from './registry';
import { reactive } from './reactive.svelte';
import {
  DEFAULT_FADER_MAX,
  DEFAULT_FADER_MIN,
  emptyBindings,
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
    if (this.config.host.trim() === '') {
      this.config.error = ADDRESS_REQUIRED;
      return;
    }
    this.config.error = '';
    this.config.faderMin = DEFAULT_FADER_MIN;
    this.config.faderMax = DEFAULT_FADER_MAX;
  }

  disconnect(): void {
    this.config.connected = false;
    this.config.scanning = false;
    this.config.error = '';
    for (const s of this.faders) {
      s.fader = -Infinity;
      s.on = s.pfl1 = s.pfl2 = s.solo = false;
      s.meter.input = [];
      s.meter.afl = [];
    }
  }

  // Ember+ records change only through the core's state events.
  setFader(_id: number, _db: number): void {}
  setOn(_id: number, _on: boolean): void {}
  setPfl(_id: number, _on: boolean): void {}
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
