// The checks applied when members of the settings document are read. A
// member that fails its check counts as absent; it stays in the document as
// loaded until its writer replaces it.

import type { SettingsDocument } from './settings';
import { isPlainObject } from '../lib/plainObject';

export const STRIP_POSITIONS = 24;
export const MAX_STRIPS = 24;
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

/**
 * The 24 strip positions of a surface from `consoleBindings`: an element that
 * is a whole number of 0 or more (and a safe integer) is kept, anything else
 * and every missing element is -1.
 */
export function readBindings(doc: SettingsDocument, coreId: string): number[] {
  const list = objectMember(doc, 'consoleBindings')[coreId];
  const out = new Array<number>(STRIP_POSITIONS).fill(-1);
  if (!Array.isArray(list)) return out;
  for (let i = 0; i < STRIP_POSITIONS && i < list.length; i++) {
    const v = list[i];
    if (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0) out[i] = v;
  }
  return out;
}

/**
 * The stored strip count of a surface from `consoleFaders`: a number from 1
 * to 24 taken to the nearest whole number (halves up), else null (absent).
 */
export function readFaderCount(doc: SettingsDocument, coreId: string): number | null {
  const v = objectMember(doc, 'consoleFaders')[coreId];
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 1 || v > MAX_STRIPS) return null;
  return Math.floor(v + 0.5);
}
