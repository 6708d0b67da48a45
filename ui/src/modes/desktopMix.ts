// What the Desktop mode keeps of a mix in the settings document: the level
// and ON of each channel (`desktopMix`) and a stable strip id per channel
// (`desktopIds`), both keyed by the channel's key, so bindings and levels
// survive a restart and a change of devices. The controller (desktop.ts)
// decides when to restore and when to save.

import { isPlainObject } from '../lib/plainObject';
import { settingsSnapshot, updateSettings } from '../stores/settings';
import { objectMember } from '../stores/settingsReaders';
import { DEFAULT_FADER_MAX, DEFAULT_FADER_MIN, isFaderId } from '../lib/controller';

type Json = Record<string, unknown>;

/** The level written for a fader at minus infinity. */
export const FLOOR_DB = -60;
/** A mix change is saved this long after the last one. */
export const MIX_SAVE_MS = 400;

/** A channel as the mix knows it: the programme (master) strip or an input with its label. */
export interface MixChannel {
  master?: boolean;
  label: string;
}

/** The key of a channel in the saved mix and ids: ":master", or "in:" and the input's label. */
export function desktopStripKey(strip: MixChannel): string {
  return strip.master ? ':master' : `in:${strip.label}`;
}

function storedEntry(map: Json, key: string): unknown {
  return Object.hasOwn(map, key) ? map[key] : undefined;
}

/**
 * The stable strip id of each channel of a channel list. A channel keeps its
 * stored id when that is a safe integer of 0 or more that no earlier channel
 * of the list has taken; any other channel gets a new id counting up from one
 * above the largest valid stored id. New ids are saved with the old ones.
 */
export function stableStripIds(faders: readonly MixChannel[]): number[] {
  const stored = objectMember(settingsSnapshot(), 'desktopIds');
  let next = 0;
  for (const v of Object.values(stored)) if (isFaderId(v) && v >= next) next = v + 1;
  const used = new Set<number>();
  const ids: number[] = [];
  let changed = false;
  for (const f of faders) {
    const key = desktopStripKey(f);
    const v = storedEntry(stored, key);
    let id: number;
    if (isFaderId(v) && !used.has(v)) {
      id = v;
    } else {
      id = next++;
      stored[key] = id;
      changed = true;
    }
    used.add(id);
    ids.push(id);
  }
  if (changed) updateSettings({ desktopIds: stored });
  return ids;
}

/** The saved mix as the settings document holds it now. */
export function savedMix(): Json {
  return objectMember(settingsSnapshot(), 'desktopMix');
}

/**
 * What a saved mix holds for one channel: only sound values count, a level
 * limited to the fader's range; a value that is absent or of the wrong type
 * is left out, and so the engine's own stands.
 */
export function savedChannel(saved: Json, channel: MixChannel): { fader?: number; on?: boolean } {
  const entry = storedEntry(saved, desktopStripKey(channel));
  const out: { fader?: number; on?: boolean } = {};
  if (!isPlainObject(entry)) return out;
  if (typeof entry.fader === 'number' && Number.isFinite(entry.fader)) {
    out.fader = Math.min(DEFAULT_FADER_MAX, Math.max(DEFAULT_FADER_MIN, entry.fader));
  }
  if (typeof entry.on === 'boolean') out.on = entry.on;
  return out;
}

/**
 * The saving of one controller's mix: a change is saved `MIX_SAVE_MS` after
 * the last one, or at once when the strips are about to change (a connect, a
 * disconnect). Saving writes each strip's level (-60 for minus infinity) and
 * ON over the stored mix; channels not shown now keep what they had.
 */
export class MixSaver {
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(readonly strips: () => readonly (MixChannel & { fader: number; on: boolean })[]) {}

  saveSoon(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => this.saveNow(), MIX_SAVE_MS);
  }

  /** Saves a change that is waiting, if there is one. */
  flush(): void {
    if (this.#timer !== null) this.saveNow();
  }

  saveNow(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    const mix = savedMix();
    for (const s of this.strips()) {
      mix[desktopStripKey(s)] = { fader: Number.isFinite(s.fader) ? s.fader : FLOOR_DB, on: s.on };
    }
    updateSettings({ desktopMix: mix });
  }
}
