// The MIDI MCU mode: the connection to a workstation's RTP-MIDI session and
// the Mackie Control surface model, each in a registry keyed by surface id.
//
// The connection does not open a session yet: it checks the address and
// stays idle. The MCU link replaces the bodies of `connect`, `disconnect`
// and the surface model.

import { registry } from './registry';
import { translate } from '../i18n';
import { reactive } from './reactive.svelte';

export interface McuConfig {
  host: string;
  /** The RTP-MIDI session name offered to the workstation. */
  name: string;
  /** Error code of the last failure; empty for none. */
  error: string;
  /** Code of the warning being held; empty for none. */
  warning: string;
  /** How many further warnings were held back behind `warning`. */
  warningMore: number;
  connected: boolean;
  connecting: boolean;
}

export const DEFAULT_SESSION_NAME = 'Zoduraz';

export class McuConnection {
  readonly config: McuConfig = reactive<McuConfig>({
    host: '',
    name: '',
    error: '',
    warning: '',
    warningMore: 0,
    connected: false,
    connecting: false,
  });

  constructor(readonly coreId: string) {}

  async connect(): Promise<void> {
    this.config.connecting = true;
    this.config.error = '';
    this.clearWarning();
    if (this.config.host.trim() === '') {
      this.config.error = 'no-host';
    }
    this.config.connecting = false;
  }

  /** Completes once the session is down and the state is idle. */
  async disconnect(): Promise<void> {
    this.config.connected = false;
    this.config.connecting = false;
    this.config.error = '';
    this.clearWarning();
  }

  private clearWarning(): void {
    this.config.warning = '';
    this.config.warningMore = 0;
  }
}

/** The Mackie Control surface model of one surface. */
export class McuState {
  /** Whether the model plays the MCU (outgoing MIDI only while active). */
  readonly mcuActive = reactive({ active: false });

  constructor(readonly coreId: string) {}

  setMcuMode(on: boolean): void {
    this.mcuActive.active = on;
    this.reset();
  }

  /** Faders, LEDs, meters, V-Pots, displays and time code back to their start. */
  reset(): void {}
}

const connections = registry((coreId) => new McuConnection(coreId));
const states = registry((coreId) => new McuState(coreId));

export function getMcuConnection(coreId: string): McuConnection {
  return connections.get(coreId);
}

/** Start disconnecting the surface's connection (not waiting) and forget it. */
export function dropMcuConnection(coreId: string): void {
  const c = connections.take(coreId);
  if (c) void c.disconnect().catch(() => {});
}

export function getMcuState(coreId: string): McuState {
  return states.get(coreId);
}

export function dropMcuState(coreId: string): void {
  states.take(coreId);
}

const FIXED_TEXTS: Record<string, string> = {
  'no-host': 'IP:PORT required',
  timeout: 'Connection timeout',
  'table-full': 'Max 32 MCU connections reached',
};

const KEYED_TEXTS: Record<string, string> = {
  'no-port': 'mcu.noPort',
  'connect-failed': 'mcu.connectFailed',
  'bad-params': 'mcu.badParams',
  'too-many-participants': 'mcu.tooManyParticipants',
  'no-response': 'mcu.noResponse',
  'invalid-midi': 'mcu.invalidMidi',
  'sysex-too-long': 'mcu.sysexTooLong',
  'out-of-memory': 'mcu.outOfMemory',
  'send-too-long': 'mcu.sendTooLong',
};

/** The text an MCU error or warning code is shown as. */
export function mcuErrorText(code: string): string {
  if (Object.hasOwn(FIXED_TEXTS, code)) return FIXED_TEXTS[code];
  if (Object.hasOwn(KEYED_TEXTS, code)) return translate(KEYED_TEXTS[code]);
  return `RTP-MIDI: ${code}`;
}
