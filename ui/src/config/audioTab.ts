// The Audio tab of the configuration drawer: the output device list (read
// whenever the drawer is open on the tab, and on its refresh button) and
// the texts and option lists the tab draws from it, the outputs store and
// the active Desktop controller.

import { invoke } from '../lib/bridge';
import { translate } from '../i18n';
import { reactive } from '../lib/reactive.svelte';
import {
  activeDesktopController,
  desktopErrorText,
  desktopPflText,
  kiloHertz,
  setDesktopOutputs,
  type DesktopConfig,
} from '../modes/desktop';
import { desktopOutputsState } from '../modes/desktopOutputs';
import { allowedBufferFrames } from '../stores/settingsReaders';

/** One output device as `desktop_output_devices` lists it. */
export interface OutputDevice {
  name: string;
  isDefault: boolean;
  /** Hz; 0 when the device reports none. */
  rate: number;
  channels: number;
}

/** The rate at which the block-size choices are told in milliseconds. */
export const NOMINAL_RATE = 48000;

// Lives as long as the page, so the list survives closing the drawer.
export const outputDevices = reactive({ list: [] as OutputDevice[], loaded: false, loading: false });

let running: Promise<void> | null = null;

function device(v: unknown): OutputDevice | null {
  if (typeof v !== 'object' || v === null) return null;
  const d = v as Record<string, unknown>;
  if (typeof d.name !== 'string' || d.name === '') return null;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? x : 0);
  return { name: d.name, isDefault: d.isDefault === true, rate: n(d.rate), channels: n(d.channels) };
}

/**
 * Reads the output device list again, unless a request is already running
 * (then gives that one). A failed request keeps the list it had.
 */
export function requestOutputDevices(): Promise<void> {
  if (running) return running;
  outputDevices.loading = true;
  running = (async () => {
    try {
      const answer = await invoke('desktop_output_devices');
      if (Array.isArray(answer)) {
        outputDevices.list = answer.map(device).filter((d): d is OutputDevice => d !== null);
        outputDevices.loaded = true;
      }
    } catch {
      /* the old list stays */
    } finally {
      outputDevices.loading = false;
      running = null;
    }
  })();
  return running;
}

/**
 * The refresh button: reads the list again and, when the mixer misses its
 * PGM device or has a PFL problem, hands the stored choice to it once more
 * so that it looks for the devices again.
 */
export async function refreshOutputs(): Promise<void> {
  await requestOutputDevices();
  const c = activeDesktopController()?.config;
  if (!c) return;
  if (c.error === 'pgm-missing' || (c.connected && desktopPflText(c.pfl) !== '')) {
    setDesktopOutputs({ pgm: desktopOutputsState.pgm, pfl: desktopOutputsState.pfl });
  }
}

// ---- texts -------------------------------------------------------------------

function oneDecimal(v: number): string {
  return String(Math.round(v * 10) / 10);
}

/** "<n> frames · <ms> ms" at `rate`, or "<n> frames" without a rate. */
export function blockText(frames: number, rate: number): string {
  return rate > 0 ? `${frames} frames · ${oneDecimal((frames * 1000) / rate)} ms` : `${frames} frames`;
}

/** "<name> · <rate> kHz", or the bare name when the device has no rate. */
export function deviceText(d: Pick<OutputDevice, 'name' | 'rate'>): string {
  return d.rate > 0 ? `${d.name} · ${kiloHertz(d.rate)} kHz` : d.name;
}

function outputLine(o: { name: string; rate: number; channels: number }): string {
  return `${o.name} · ${kiloHertz(o.rate)} kHz · ${o.channels} ch`;
}

export interface Option {
  value: string;
  text: string;
  selected: boolean;
  disabled: boolean;
}

export type StatusKind = 'ok' | 'busy' | 'err';

export interface Status {
  kind: StatusKind;
  text: string;
}

function missingOption(name: string, listed: readonly OutputDevice[], loaded: boolean): Option[] {
  if (name === '' || listed.some((d) => d.name === name)) return [];
  const text = loaded ? `${name} — ${translate('config.notConnected')}` : name;
  return [{ value: name, text, selected: true, disabled: false }];
}

/** The PGM select: the system default, every device, and a stored device that is not listed. */
export function pgmOptions(devices: readonly OutputDevice[], loaded: boolean, pgm: string): Option[] {
  const def = devices.find((d) => d.isDefault);
  const first = translate('config.systemDefault') + (def ? ` — ${def.name}` : '');
  return [
    { value: '', text: first, selected: pgm === '', disabled: false },
    ...devices.map((d) => ({ value: d.name, text: deviceText(d), selected: d.name === pgm, disabled: false })),
    ...missingOption(pgm, devices, loaded),
  ];
}

/** The device that plays PGM: the running mixer's, else the stored choice, else the default. */
export function effectivePgm(devices: readonly OutputDevice[], pgm: string, active?: DesktopConfig): string {
  if (active?.connected) return active.output.name;
  if (pgm !== '') return pgm;
  return devices.find((d) => d.isDefault)?.name ?? '';
}

/** The PFL select: none, every device (the PGM device disabled), and a stored device that is not listed. */
export function pflOptions(
  devices: readonly OutputDevice[],
  loaded: boolean,
  pfl: string,
  pgmDevice: string,
): Option[] {
  return [
    { value: '', text: translate('config.pflNone'), selected: pfl === '', disabled: false },
    ...devices.map((d) => {
      const isPgm = d.name === pgmDevice;
      return {
        value: d.name,
        text: deviceText(d) + (isPgm ? ' · PGM' : ''),
        selected: d.name === pfl,
        disabled: isPgm,
      };
    }),
    ...missingOption(pfl, devices, loaded),
  ];
}

/** The block-size select: automatic, then each size with its length at 48 kHz. */
export function bufferOptions(bufferFrames: number): Option[] {
  return allowedBufferFrames.map((n) => ({
    value: String(n),
    text: n === 0 ? translate('config.bufferAuto') : blockText(n, NOMINAL_RATE),
    selected: n === bufferFrames,
    disabled: false,
  }));
}

/** Below the PGM select: the open output, the opening, or the error. */
export function pgmStatus(c?: DesktopConfig): Status | null {
  if (!c) return null;
  if (c.connected) return { kind: 'ok', text: outputLine(c.output) };
  if (c.scanning) return { kind: 'busy', text: translate('desktop.opening') };
  if (c.error !== '') return { kind: 'err', text: desktopErrorText(c.error) };
  return null;
}

/** Below the PFL select, while the mixer runs: the PFL device, or why PFL is silent. */
export function pflStatus(c?: DesktopConfig): Status | null {
  if (!c?.connected) return null;
  if (c.pfl.route === 'device') return { kind: 'ok', text: outputLine(c.pfl) };
  const problem = desktopPflText(c.pfl);
  return problem === '' ? null : { kind: 'err', text: problem };
}

/** Below the block-size select, while the mixer runs: the block its output delivers. */
export function bufferStatus(c?: DesktopConfig): Status | null {
  if (!c?.connected || c.output.block <= 0) return null;
  return { kind: 'ok', text: blockText(c.output.block, c.output.rate) };
}
