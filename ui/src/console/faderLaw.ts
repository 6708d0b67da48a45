// The fader law: one mapping between a level in dB and a position on a
// fader's travel, shared by every fader, fader scale and the aligned bar
// meter scale, so a level sits at the same height on every strip.
//
// 0 dB sits at 0.75 of the travel. Below it the law runs at 40 dB per decade
// of position; above it the top quarter is linear up to the fader's upper end
// (+10 dB, the default fader range's, when the caller gives none).

import { DEFAULT_FADER_MAX } from '../lib/controller';

export const UNITY_POSITION = 0.75;

/** The fixed scale marks, in drawing order. */
export const SCALE_MARKS: readonly number[] = [-Infinity, -60, -36, -24, -18, -12, -9, -6, -3, 0, 3, 6, 10];

const MAJOR_MARKS = new Set<number>([-Infinity, -24, -12, -6, 0, 6]);

/** Travel position (0..1) of a level, for a fader whose upper end is `max`. */
export function dbToTravel(db: number, max: number = DEFAULT_FADER_MAX): number {
  if (!Number.isFinite(db) || db <= -80) return 0;
  if (db >= 0) {
    const m = max === 0 || !Number.isFinite(max) ? 1 : max;
    return Math.min(1, UNITY_POSITION + (db / m) * 0.25);
  }
  return Math.max(0, UNITY_POSITION * Math.pow(10, db / 40));
}

/** Level of a travel position; minus infinity at the very bottom. */
export function travelToDb(position: number, max: number = DEFAULT_FADER_MAX): number {
  if (!(position >= 0.003)) return -Infinity;
  if (position >= UNITY_POSITION) {
    return Math.min(max, ((position - UNITY_POSITION) / 0.25) * max);
  }
  return 40 * Math.log10(position / UNITY_POSITION);
}

/** The scale marks that belong to the range min..max, in list order. */
export function scaleMarks(min: number, max: number): number[] {
  return SCALE_MARKS.filter((m) => (Number.isFinite(m) ? m >= min - 0.5 && m <= max + 0.5 : min < -50));
}

export function isMajorMark(db: number): boolean {
  return MAJOR_MARKS.has(db);
}

export const MINUS_INFINITY_TEXT = '\u2212\u221e';

/** Label of a scale mark: "−∞", "+6", "0", "-12". */
export function markLabel(db: number): string {
  if (db === -Infinity) return MINUS_INFINITY_TEXT;
  return db > 0 ? `+${db}` : String(db);
}

/** Read-out under a fader: "−∞ dB", "+0 dB", "-60 dB". */
export function readoutText(db: number): string {
  if (db === -Infinity || Number.isNaN(db)) return `${MINUS_INFINITY_TEXT} dB`;
  const rounded = Math.round(db) + 0; // + 0 turns -0 into 0
  return `${db >= 0 ? '+' : ''}${rounded} dB`;
}

function decimalsOf(step: number): number {
  const text = String(step);
  const e = text.indexOf('e-');
  if (e >= 0) return Number(text.slice(e + 2));
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

/**
 * A requested level made into a value the fader may hold: rounded to a
 * multiple of `step` (halves upward) and clamped to the range. Minus infinity
 * stays minus infinity; plus infinity is the top of the range; NaN gives null
 * (no value).
 */
export function snapLevel(request: number, step: number, min: number, max: number): number | null {
  if (Number.isNaN(request)) return null;
  if (request === -Infinity) return -Infinity;
  if (request === Infinity) return max;
  let v = request;
  if (step > 0 && Number.isFinite(step)) {
    const k = Math.round(request / step);
    v = Number((k * step).toFixed(Math.min(20, decimalsOf(step))));
  }
  if (v < min) v = min;
  if (v > max) v = max;
  return v + 0;
}
