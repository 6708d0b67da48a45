// The Desktop mode's controller and its registry, one controller per surface.
//
// This controller does not start the local mixer yet: it keeps the mode's
// state and stays idle. The desktop mixer replaces the bodies of `connect`,
// `disconnect` and the set operations.

import { registry } from './registry';
import { fillPlaceholders, translate } from '../i18n';
import { settingsSnapshot } from '../stores/settings';
import { reactive } from './reactive.svelte';
import {
  DEFAULT_FADER_MAX,
  DEFAULT_FADER_MIN,
  emptyBindings,
  type ModeConfig,
  type ModeController,
  type StripRecord,
} from './types';

export interface DesktopOutputInfo {
  name: string;
  rate: number;
  channels: number;
  block: number;
}

export interface DesktopPflInfo {
  /** "", "device", "off", "conflict", "missing", "failed" or "lost". */
  route: string;
  name: string;
  rate: number;
  channels: number;
  block: number;
  pgmOnPfl: boolean;
}

export interface DesktopConfig extends ModeConfig {
  faderMin: number;
  faderMax: number;
  output: DesktopOutputInfo;
  pfl: DesktopPflInfo;
}

/** A desktop strip: the console's record plus what the surface page reads. */
export interface DesktopStrip extends StripRecord {
  rate?: number;
  channels?: number;
  /** The input's device is absent. */
  offline?: boolean;
  /** The programme (master) strip. */
  master?: boolean;
}

export function initialPfl(): DesktopPflInfo {
  return { route: '', name: '', rate: 0, channels: 0, block: 0, pgmOnPfl: false };
}

export class DesktopController implements ModeController<DesktopConfig> {
  readonly config: DesktopConfig = reactive<DesktopConfig>({
    host: '',
    token: '',
    connected: false,
    scanning: false,
    error: '',
    faderMin: DEFAULT_FADER_MIN,
    faderMax: DEFAULT_FADER_MAX,
    output: { name: '', rate: 0, channels: 0, block: 0 },
    pfl: initialPfl(),
  });
  readonly #lists = reactive({ faders: [] as DesktopStrip[], bindings: emptyBindings() });

  constructor(readonly coreId: string) {}

  get faders(): DesktopStrip[] {
    return this.#lists.faders;
  }
  set faders(list: DesktopStrip[]) {
    this.#lists.faders = list;
  }
  get bindings(): number[] {
    return this.#lists.bindings;
  }

  connect(): void {
    this.config.error = '';
  }

  disconnect(): void {
    this.config.connected = false;
    this.config.scanning = false;
    this.config.error = '';
    this.config.pfl = initialPfl();
    for (const s of this.faders) {
      s.fader = -Infinity;
      s.on = false;
      s.pfl1 = false;
      s.meter.input = [-160, -160];
    }
  }

  setFader(_id: number, _db: number): void {}
  setOn(_id: number, _on: boolean): void {}
  setPfl(_id: number, _on: boolean): void {}
}

/** Bumped on every change of the registry, so views can follow it. */
export const desktopRegistry = reactive({ version: 0 });
const controllers = registry(
  (coreId) => new DesktopController(coreId),
  () => desktopRegistry.version++,
);

export function getDesktopController(coreId: string): DesktopController {
  return controllers.get(coreId);
}

export function dropDesktopController(coreId: string): void {
  controllers.take(coreId)?.disconnect();
}

const ERROR_KEYS: Record<string, string> = {
  busy: 'desktop.errBusy',
  'no-output': 'desktop.errNoOutput',
  'output-lost': 'desktop.errOutputLost',
  'pgm-missing': 'desktop.errPgmMissing',
};

/** Name of the programme output the operator chose; empty for the default. */
function storedPgmName(): string {
  const outputs = settingsSnapshot().desktopOutputs;
  if (typeof outputs !== 'object' || outputs === null || Array.isArray(outputs)) return '';
  const pgm = (outputs as Record<string, unknown>).pgm;
  return typeof pgm === 'string' ? pgm : '';
}

/** The text a desktop error code is shown as; unknown codes as they are. */
export function desktopErrorText(code: string): string {
  if (!Object.hasOwn(ERROR_KEYS, code)) return code;
  return fillPlaceholders(translate(ERROR_KEYS[code]), { name: storedPgmName() });
}

const PFL_KEYS: Record<string, string> = {
  conflict: 'desktop.pflConflict',
  missing: 'desktop.pflMissing',
  failed: 'desktop.pflFailed',
  lost: 'desktop.pflLost',
};

/** The problem text of a PFL route; empty when the route has none. */
export function desktopPflText(pfl: Pick<DesktopPflInfo, 'route' | 'name'>): string {
  if (!Object.hasOwn(PFL_KEYS, pfl.route)) return '';
  return fillPlaceholders(translate(PFL_KEYS[pfl.route]), { name: pfl.name });
}
