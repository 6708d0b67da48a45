// The surface modes in one table: for each mode, what the surface page shows
// for it, which controller drives it, how a stored surface is started in it,
// what its status line says and which event listener it needs. The surface
// page, the surface list, the status line, the console and the plugins (the
// start-up's listeners) read this table instead of each choosing by mode.
//
// Words, as the page uses them:
// - A Zoduraz record (`ZodurazRecord`, kept in the settings' `coresList`) is
//   one surface tab, whatever its mode: DHD API, Ember+, MIDI MCU or Desktop.
// - `coreId` is that tab's id, in every mode: the key of each link's
//   registry, the first argument of every per-surface command and a field of
//   every event. It names the tab, never a console or a device: two tabs may
//   reach the same console, and a tab keeps its id when its mode changes.
// - A core, in the DHD API mode (and in Ember+), is the mixing core a
//   surface connects to: the console's processing frame that answers at the
//   surface's `host`. That is where the list's and the id's words come from;
//   the MCU and Desktop modes use them too.

import { dropDhdController, getDhdController, listenDhdEvents, type DhdController } from './dhd';
import { dropEmberController, getEmberController, listenEmberEvents, type EmberController } from './ember';
import { dropDesktopController, getDesktopController, listenDesktopEvents, type DesktopController } from './desktop';
import {
  dropMcuConnection,
  dropMcuState,
  getMcuConnection,
  getMcuState,
  listenMcuEvents,
  type McuConnection,
  type McuState,
} from './mcu';
import { isFaderId, STRIP_POSITIONS, type ModeController } from './types';
import { settingsSnapshot } from '../stores/settings';
import { desktopStatus, linkStatus, mcuStatus, type StatusLine, type StatusSources } from '../surfaces/statusLines';

/** The modes in the order the mode select lists them. */
export const CONN_MODES = ['dhd', 'ember', 'mcu', 'desktop'] as const;

export type ConnMode = (typeof CONN_MODES)[number];

/** The mode of a new surface, and of a stored one whose mode is unknown. */
export const DEFAULT_MODE: ConnMode = 'dhd';

/** Name of the DHD API mode in the mode select. */
export const DHD_MODE_NAME = 'DHD API';
/** Default tab label of a surface that drives a mixing core (DHD API, Ember+), and of a new surface. */
export const CORE_DEFAULT_LABEL = 'DHD Zoduraz';
export const MCU_DEFAULT_LABEL = 'MCU Zoduraz';
export const DESKTOP_DEFAULT_LABEL = 'Desktop';

/** Every controller one surface may have, as its page holds them. */
export interface SurfaceControllers {
  dhd: DhdController;
  ember: EmberController;
  mcu: McuConnection;
  desktop: DesktopController;
  mcuState: McuState;
}

/** The surface's controllers, each created when it has none. */
export function surfaceControllers(coreId: string): SurfaceControllers {
  return {
    dhd: getDhdController(coreId),
    ember: getEmberController(coreId),
    mcu: getMcuConnection(coreId),
    desktop: getDesktopController(coreId),
    mcuState: getMcuState(coreId),
  };
}

/** How each controller of a surface is dropped, in order, with its name for the log. */
export const surfaceDrops: readonly (readonly [string, (coreId: string) => void])[] = [
  ['DHD API', dropDhdController],
  ['Ember+', dropEmberController],
  ['MCU connection', dropMcuConnection],
  ['Desktop', dropDesktopController],
  ['MCU model', dropMcuState],
];

/** What the operator entered on the surface page when pressing Connect. */
export interface ConnectFields {
  host: string;
  token: string;
  label: string;
}

/** A surface as the settings document keeps it, as far as starting it goes. */
export interface StoredSurface {
  id: string;
  label: string;
  host: string;
  token: string;
}

export interface ModeEntry {
  /** The mode's name in the mode select. */
  name: string;
  /** The tab label of a surface whose operator gave none. */
  defaultLabel: string;
  /** Placeholder of the name field; the default label when absent. */
  namePlaceholder?: string;
  /** Label and placeholder of the address field; null: the mode takes no address. */
  address: { label: string; placeholder: string } | null;
  /** Whether the mode takes a token. */
  token: boolean;
  /** The controller the surface's console shows; null: the mode has a page of its own. */
  controller: ((coreId: string) => ModeController) | null;
  /** Whether the console draws meters. */
  meters: boolean;
  /** The address the mode's controller holds, to fill the address field. */
  storedHost(c: SurfaceControllers): string;
  /** Hands the fields to the mode's controller and connects it. */
  connect(c: SurfaceControllers, fields: ConnectFields): void | Promise<void>;
  /** Sets the mode's controller up from a stored surface; connects it when `connect` is true. */
  start(r: StoredSurface, connect: boolean): void;
  /** The surface's status line in this mode. */
  status(s: StatusSources): StatusLine;
  /** Registers the mode's event listener (once per page load). */
  listen(): Promise<unknown>;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Load a surface's stored strip bindings into a controller's list. */
export function loadBindings(bindings: number[], id: string): void {
  const all = settingsSnapshot().consoleBindings;
  if (!isPlainObject(all) || !Object.hasOwn(all, id)) return;
  const saved = all[id];
  if (!Array.isArray(saved)) return;
  for (let i = 0; i < STRIP_POSITIONS; i++) {
    const v = saved[i];
    bindings[i] = isFaderId(v) ? v : -1;
  }
}

const IP_ADDRESS = { label: 'IP ', placeholder: '192.168.x.x' };

export const modeTable: Readonly<Record<ConnMode, ModeEntry>> = {
  dhd: {
    name: DHD_MODE_NAME,
    defaultLabel: CORE_DEFAULT_LABEL,
    address: IP_ADDRESS,
    token: true,
    controller: getDhdController,
    meters: true,
    storedHost: (c) => c.dhd.config.host,
    connect(c, f) {
      c.dhd.config.host = f.host;
      c.dhd.config.token = f.token;
      void c.dhd.connect();
    },
    start(r, connect) {
      const c = getDhdController(r.id);
      loadBindings(c.bindings, r.id);
      c.config.host = r.host;
      c.config.token = r.token;
      if (connect && r.host !== '' && !c.config.connected) void c.connect();
    },
    status: (s) => linkStatus(s.dhd.config, s.dhd.faders, false),
    listen: listenDhdEvents,
  },
  ember: {
    name: 'Ember+',
    defaultLabel: CORE_DEFAULT_LABEL,
    address: IP_ADDRESS,
    token: false,
    controller: getEmberController,
    meters: false,
    storedHost: (c) => c.ember.config.host,
    connect(c, f) {
      c.ember.config.host = f.host;
      void c.ember.connect();
    },
    start(r, connect) {
      const c = getEmberController(r.id);
      loadBindings(c.bindings, r.id);
      c.config.host = r.host;
      if (connect && r.host !== '') void c.connect();
    },
    status: (s) => linkStatus(s.ember.config, s.ember.faders, true),
    listen: listenEmberEvents,
  },
  mcu: {
    name: 'MIDI MCU',
    defaultLabel: MCU_DEFAULT_LABEL,
    namePlaceholder: 'RTP-MIDI name',
    address: { label: 'IP:PORT ', placeholder: '192.168.x.x:5004' },
    token: false,
    controller: null,
    meters: true,
    storedHost: (c) => c.mcu.config.host,
    async connect(c, f) {
      c.mcu.config.host = f.host;
      c.mcu.config.name = f.label;
      c.mcuState.setMcuMode(true);
      await c.mcu.connect();
    },
    start(r, connect) {
      const c = getMcuConnection(r.id);
      c.config.host = r.host;
      c.config.name = r.label;
      if (connect && r.host !== '') {
        getMcuState(r.id).setMcuMode(true);
        void c.connect();
      }
    },
    status: (s) => mcuStatus(s.mcu.config),
    listen: listenMcuEvents,
  },
  desktop: {
    name: 'Desktop',
    defaultLabel: DESKTOP_DEFAULT_LABEL,
    address: null,
    token: false,
    controller: getDesktopController,
    meters: true,
    // The Desktop mode has no address; the field keeps the DHD API one.
    storedHost: (c) => c.dhd.config.host,
    connect(c) {
      void c.desktop.connect();
    },
    start(r, connect) {
      const c = getDesktopController(r.id);
      loadBindings(c.bindings, r.id);
      if (connect) void c.connect();
    },
    status: (s) => desktopStatus(s.desktop.config, s.desktop.faders),
    listen: listenDesktopEvents,
  },
};

/** The stored mode as the page uses it: anything unknown is the default mode. */
export function connModeOf(v: unknown): ConnMode {
  return typeof v === 'string' && Object.hasOwn(modeTable, v) ? (v as ConnMode) : DEFAULT_MODE;
}

/** The console's controller of a surface in the default mode, which has a console. */
export function defaultController(coreId: string): ModeController {
  return modeTable[DEFAULT_MODE].controller!(coreId);
}

export function defaultLabel(mode: ConnMode): string {
  return modeTable[mode].defaultLabel;
}
