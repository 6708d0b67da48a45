// Where the Desktop mixer plays: the programme (PGM) and pre-fade-listen
// (PFL) output devices, PGM on PFL and the block size. One record per page,
// kept in the settings document under `desktopOutputs`.

import { reactive } from '../lib/reactive.svelte';
import { updateSettings } from '../stores/settings';
import { defaultDesktopOutputs, readDesktopOutputs, type DesktopOutputs } from '../stores/settingsReaders';

/**
 * `pgm` empty: the system's default output; `pfl` empty: no PFL output;
 * `bufferFrames` 0: each device's own block size.
 */
export const desktopOutputsState: DesktopOutputs = reactive<DesktopOutputs>(defaultDesktopOutputs());

/**
 * Takes the stored `desktopOutputs` member at start-up: a value that is not
 * an object is ignored, and so is each field of the wrong type (a block size
 * outside the allowed list too). Saves nothing.
 */
export function loadDesktopOutputs(value: unknown): void {
  Object.assign(desktopOutputsState, readDesktopOutputs(value, desktopOutputsState));
}

/** Merges `patch` (checked like a stored value) and saves all four fields. */
export function storeDesktopOutputs(patch: Partial<DesktopOutputs>): void {
  loadDesktopOutputs(patch);
  const { pgm, pfl, pgmOnPfl, bufferFrames } = desktopOutputsState;
  updateSettings({ desktopOutputs: { pgm, pfl, pgmOnPfl, bufferFrames } });
}
