// The surface modes in one table. Each mode's row owns what the page does in
// that mode: the surface's object of the mode's link (made, connected,
// stopped and dropped through the row), its own page or the console it
// shows, the address and token the surface page opens with, how a stored
// surface is configured and started, its status line, and its event
// listener with whether the start-up needs it. The surface page, the surface
// list, the console and the start-up read this table instead of each
// choosing by mode; a new mode is its own link module and page plus one row
// (and its place in LISTEN_ORDER, which a test holds to every mode).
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

import type { Component } from 'svelte';
import { dropDhdController, getDhdController, listenDhdEvents } from './dhd';
import { dropEmberController, getEmberController, listenEmberEvents } from './ember';
import { dropDesktopController, getDesktopController, listenDesktopEvents } from './desktop';
import { dropMcuConnection, dropMcuState, getMcuConnection, getMcuState, listenMcuEvents } from './mcu';
import McuPage from './McuPage.svelte';
import type { ModeController } from './types';
import { settingsSnapshot } from '../stores/settings';
import { readBindings } from '../stores/settingsReaders';
import { desktopStatus, linkStatus, mcuStatus, type StatusLine } from '../surfaces/statusLines';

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
  /**
   * The address and token the surface page's bar opens with: what the mode's
   * object of the surface holds, empty for what the mode does not take.
   */
  fields(coreId: string): { host: string; token: string };
  /** Makes the surface's object of this mode when it has none (the surface page does so as it opens). */
  open(coreId: string): void;
  /** The mode's own page; null: the surface shows the console of `controller`. */
  page: Component<{ coreId: string }> | null;
  /** The controller the surface's console shows; null: the mode has a page of its own. */
  controller: ((coreId: string) => ModeController) | null;
  /** Whether the console draws meters. */
  meters: boolean;
  /** Hands the fields to the mode's object of the surface and connects it. */
  connect(coreId: string, fields: ConnectFields): void | Promise<void>;
  /**
   * Starts stopping the surface's link in this mode; gives a promise when a
   * following connect has to wait for it.
   */
  disconnect(coreId: string): void | Promise<void>;
  /** How the mode's objects of a surface are dropped, in order, each with its name for the log. */
  drops: readonly (readonly [string, (coreId: string) => void])[];
  /** Sets the mode's object up from a stored surface; connects it when `connect` is true. */
  start(r: StoredSurface, connect: boolean): void;
  /** The surface's status line in this mode. */
  status(coreId: string): StatusLine;
  /** Registers the mode's event listener (once per page load). */
  listen: () => Promise<unknown>;
  /** Whether the surfaces may only be connected once this listener is registered. */
  listenRequired: boolean;
}

/** Load a surface's stored strip bindings into a controller's list; a surface with none keeps the list. */
export function loadBindings(bindings: number[], id: string): void {
  const saved = readBindings(settingsSnapshot(), id);
  if (saved) saved.forEach((v, i) => (bindings[i] = v));
}

const IP_ADDRESS = { label: 'IP ', placeholder: '192.168.x.x' };

/**
 * The parts of a row whose mode shows the console of its one controller per
 * surface: the controller is made, shown, stopped and dropped (logged under
 * the mode's name) the same way in each of these modes.
 */
function consoleParts(
  name: string,
  get: (coreId: string) => ModeController,
  drop: (coreId: string) => void,
): Pick<ModeEntry, 'open' | 'page' | 'controller' | 'disconnect' | 'drops'> {
  return {
    open: get,
    page: null,
    controller: get,
    disconnect(id) {
      void get(id).disconnect();
    },
    drops: [[name, drop]],
  };
}

export const modeTable: Readonly<Record<ConnMode, ModeEntry>> = {
  dhd: {
    name: DHD_MODE_NAME,
    defaultLabel: CORE_DEFAULT_LABEL,
    address: IP_ADDRESS,
    token: true,
    fields(id) {
      const c = getDhdController(id).config;
      return { host: c.host, token: c.token };
    },
    ...consoleParts(DHD_MODE_NAME, getDhdController, dropDhdController),
    meters: true,
    connect(id, f) {
      const c = getDhdController(id);
      c.config.host = f.host;
      c.config.token = f.token;
      void c.connect();
    },
    start(r, connect) {
      const c = getDhdController(r.id);
      loadBindings(c.bindings, r.id);
      c.config.host = r.host;
      c.config.token = r.token;
      if (connect && r.host !== '' && !c.config.connected) void c.connect();
    },
    status(id) {
      const c = getDhdController(id);
      return linkStatus(c.config, c.faders, false);
    },
    listen: listenDhdEvents,
    listenRequired: true,
  },
  ember: {
    name: 'Ember+',
    defaultLabel: CORE_DEFAULT_LABEL,
    address: IP_ADDRESS,
    token: false,
    fields: (id) => ({ host: getEmberController(id).config.host, token: '' }),
    ...consoleParts('Ember+', getEmberController, dropEmberController),
    meters: false,
    connect(id, f) {
      const c = getEmberController(id);
      c.config.host = f.host;
      void c.connect();
    },
    start(r, connect) {
      const c = getEmberController(r.id);
      loadBindings(c.bindings, r.id);
      c.config.host = r.host;
      if (connect && r.host !== '') void c.connect();
    },
    status(id) {
      const c = getEmberController(id);
      return linkStatus(c.config, c.faders, true);
    },
    listen: listenEmberEvents,
    listenRequired: true,
  },
  mcu: {
    name: 'MIDI MCU',
    defaultLabel: MCU_DEFAULT_LABEL,
    namePlaceholder: 'RTP-MIDI name',
    address: { label: 'IP:PORT ', placeholder: '192.168.x.x:5004' },
    token: false,
    fields: (id) => ({ host: getMcuConnection(id).config.host, token: '' }),
    open(id) {
      getMcuConnection(id);
      getMcuState(id);
    },
    page: McuPage,
    controller: null,
    meters: true,
    async connect(id, f) {
      const c = getMcuConnection(id);
      c.config.host = f.host;
      c.config.name = f.label;
      getMcuState(id).setMcuMode(true);
      await c.connect();
    },
    disconnect(id) {
      const c = getMcuConnection(id);
      const down = Promise.resolve()
        .then(() => c.disconnect())
        .catch(() => {});
      getMcuState(id).setMcuMode(false);
      return down;
    },
    drops: [
      ['MCU connection', dropMcuConnection],
      ['MCU model', dropMcuState],
    ],
    start(r, connect) {
      const c = getMcuConnection(r.id);
      c.config.host = r.host;
      c.config.name = r.label;
      if (connect && r.host !== '') {
        getMcuState(r.id).setMcuMode(true);
        void c.connect();
      }
    },
    status: (id) => mcuStatus(getMcuConnection(id).config),
    listen: listenMcuEvents,
    listenRequired: true,
  },
  desktop: {
    name: 'Desktop',
    defaultLabel: DESKTOP_DEFAULT_LABEL,
    address: null,
    token: false,
    fields: () => ({ host: '', token: '' }),
    ...consoleParts('Desktop', getDesktopController, dropDesktopController),
    meters: true,
    connect(id) {
      void getDesktopController(id).connect();
    },
    start(r, connect) {
      const c = getDesktopController(r.id);
      loadBindings(c.bindings, r.id);
      if (connect) void c.connect();
    },
    status(id) {
      const c = getDesktopController(id);
      return desktopStatus(c.config, c.faders);
    },
    listen: listenDesktopEvents,
    // Without its listener a desktop surface only misses its events; the
    // other surfaces still start.
    listenRequired: false,
  },
};

/**
 * The order in which the start-up registers the modes' listeners: every
 * mode once.
 */
export const LISTEN_ORDER: readonly ConnMode[] = ['desktop', 'mcu', 'dhd', 'ember'];

/** The modes' listeners as the start-up registers them, in order. */
export function modeListeners(): { mode: ConnMode; required: boolean; listen: () => Promise<unknown> }[] {
  return LISTEN_ORDER.map((mode) => ({
    mode,
    required: modeTable[mode].listenRequired,
    listen: modeTable[mode].listen,
  }));
}

/** How every object of a surface is dropped, mode by mode, with its name for the log. */
export const surfaceDrops: readonly (readonly [string, (coreId: string) => void])[] = CONN_MODES.flatMap(
  (m) => modeTable[m].drops,
);

/** Stops the surface in every mode; completes when every link a connect has to wait for is down. */
export async function disconnectEverywhere(coreId: string): Promise<void> {
  const waits: Promise<void>[] = [];
  for (const m of CONN_MODES) {
    const down = modeTable[m].disconnect(coreId);
    if (down) waits.push(down);
  }
  await Promise.all(waits);
}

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
