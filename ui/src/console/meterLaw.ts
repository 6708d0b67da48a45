// The two meter designs' laws: the LED segment count and the bar meter's own
// scale, whose 0 is the alignment level of -18 dBFS at 0.75 of the height,
// level with 0 dB on the fader.

import { dbToTravel, scaleMarks } from './faderLaw';

/** Silence, and the stand-in for any missing level. */
export const SILENCE_DBFS = -160;
export const ALIGNMENT_DBFS = -18;
export const SEGMENT_COUNT = 12;

/** A level that is not a finite number counts as silence. */
export function levelOf(v: unknown): number {
  return typeof v === 'number' && !Number.isNaN(v) ? v : SILENCE_DBFS;
}

// ---- segment design -------------------------------------------------------

/** Segments lit for a level in dBFS: one per 3 dB from -33 dBFS, 12 at 0 dBFS. */
export function segmentsForLevel(level: number): number {
  const n = Math.floor((level + 36) / 3);
  if (Number.isNaN(n)) return 0;
  return Math.min(SEGMENT_COUNT, Math.max(0, n));
}

/** A caller's lit value as a whole segment count within 0..segs. */
export function litCount(lit: number, segs: number): number {
  const n = Math.round(lit);
  if (Number.isNaN(n)) return 0;
  return Math.min(segs, Math.max(0, n));
}

export type SegmentZone = 'clip' | 'warm' | 'lo';

/** Zone of segment `n` (1 at the bottom): the top one clips, 8 and up are warm. */
export function segmentZone(n: number, segs: number): SegmentZone {
  if (n === segs) return 'clip';
  return n >= 8 ? 'warm' : 'lo';
}

// ---- bar design -----------------------------------------------------------

/** Height share (0 bottom, 1 top) of a level in dBFS on the bar meter. */
export function barPosition(level: number): number {
  const r = level - ALIGNMENT_DBFS;
  if (!Number.isFinite(r) || r <= -40) return 0;
  if (r >= 0) return Math.min(1, 0.75 + (r / 18) * 0.25);
  return Math.max(0, 0.75 * (1 + r / 40));
}

/** Level relative to the alignment level at a height share of the bar meter. */
export function barRelativeLevel(p: number): number {
  if (p >= 0.75) return ((p - 0.75) / 0.25) * 18;
  return -40 * (1 - p / 0.75);
}

export type BarZone = 'normal' | 'warm' | 'hot';

export function barZone(p: number): BarZone {
  if (p > 0.875) return 'hot';
  if (p > 0.75) return 'warm';
  return 'normal';
}

export interface BarTick {
  y: number;
  label: string;
  major: boolean;
}

export interface BarGeometry {
  height: number;
  inset: number;
  aligned: boolean;
  faderMin: number;
  faderMax: number;
}

const FIXED_TICK_LEVELS = [18, 9, 0, -10, -20, -30, -40];

/** Usable bar height of a meter. */
export function barSpan(height: number, inset: number): number {
  return Math.max(1, height - 2 * inset);
}

/** Height in pixels from the top of the meter of a height share p. */
export function barY(p: number, height: number, inset: number): number {
  return inset + barSpan(height, inset) * (1 - p);
}

/**
 * The scale ticks of a bar meter, bottom first. Aligned ticks sit where the
 * fader beside the meter draws its own marks; the others at fixed levels.
 * Ticks crowding the one below (less than 9 px or less than 2 dB apart) are
 * left out.
 */
export function barTicks(g: BarGeometry): BarTick[] {
  const candidates = g.aligned
    ? scaleMarks(g.faderMin, g.faderMax).map((m) => dbToTravel(m, g.faderMax))
    : FIXED_TICK_LEVELS.map((r) => barPosition(r + ALIGNMENT_DBFS));
  candidates.sort((a, b) => a - b);
  const ticks: BarTick[] = [];
  let lastY = Infinity;
  let lastValue = Infinity;
  for (const p of candidates) {
    const y = barY(p, g.height, g.inset);
    const a = Math.round(barRelativeLevel(p)) + 0;
    if (lastY - y < 9 || Math.abs(a - lastValue) < 2) continue;
    lastY = y;
    lastValue = a;
    ticks.push({ y, label: a > 0 ? `+${a}` : String(a), major: a === 0 });
  }
  return ticks;
}
