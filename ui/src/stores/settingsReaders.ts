// The checks applied when members of the settings document are read. A
// member that fails its check counts as absent; it stays in the document as
// loaded until its writer replaces it.

import type { SettingsDocument } from './settings';
import { isPlainObject } from '../lib/plainObject';
import { isFaderId, STRIP_POSITIONS } from '../lib/controller';

export const allowedBufferFrames = [0, 128, 256, 480, 512, 960, 1024, 2048] as const;

export interface DesktopOutputs {
  pgm: string;
  pfl: string;
  pgmOnPfl: boolean;
  bufferFrames: number;
}

export function defaultDesktopOutputs(): DesktopOutputs {
  return { pgm: '', pfl: '', pgmOnPfl: false, bufferFrames: 0 };
}

/** A member that should be an object; anything else reads as an empty object. */
export function objectMember(doc: SettingsDocument, key: string): Record<string, unknown> {
  const v = doc[key];
  return isPlainObject(v) ? v : {};
}

/**
 * The `desktopOutputs` member applied over `current`: ignored unless it is an
 * object; each field taken only when it has the right type (and, for the
 * block size, one of the allowed values).
 */
export function readDesktopOutputs(value: unknown, current: DesktopOutputs = defaultDesktopOutputs()): DesktopOutputs {
  const next = { ...current };
  if (!isPlainObject(value)) return next;
  if (typeof value.pgm === 'string') next.pgm = value.pgm;
  if (typeof value.pfl === 'string') next.pfl = value.pfl;
  if (typeof value.pgmOnPfl === 'boolean') next.pgmOnPfl = value.pgmOnPfl;
  if (
    typeof value.bufferFrames === 'number' &&
    (allowedBufferFrames as readonly number[]).includes(value.bufferFrames)
  ) {
    next.bufferFrames = value.bufferFrames;
  }
  return next;
}

/** The surface's own member of an object member of the document; undefined when it has none. */
function surfaceMember(doc: SettingsDocument, key: string, coreId: string): unknown {
  const all = objectMember(doc, key);
  return Object.hasOwn(all, coreId) ? all[coreId] : undefined;
}

/**
 * The 24 strip positions of a surface from `consoleBindings`, or null when
 * the member holds no list for it. An element that is a fader id (a safe
 * integer of 0 or more) is kept; anything else and every missing element is
 * -1.
 */
export function readBindings(doc: SettingsDocument, coreId: string): number[] | null {
  const list = surfaceMember(doc, 'consoleBindings', coreId);
  if (!Array.isArray(list)) return null;
  const out = new Array<number>(STRIP_POSITIONS).fill(-1);
  for (let i = 0; i < STRIP_POSITIONS; i++) {
    const v: unknown = list[i];
    if (isFaderId(v)) out[i] = v;
  }
  return out;
}

/**
 * The stored strip count of a surface from `consoleFaders`: a number from 1
 * to 24 rounded to the nearest whole number (halves up), else null (absent).
 */
export function readFaderCount(doc: SettingsDocument, coreId: string): number | null {
  const v = surfaceMember(doc, 'consoleFaders', coreId);
  if (typeof v !== 'number' || !(v >= 1 && v <= STRIP_POSITIONS)) return null;
  return Math.round(v);
}
