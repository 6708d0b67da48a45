import { describe, expect, it } from 'vitest';
import { barPosition, barTicks, barZone, litCount, segmentsForLevel, segmentZone } from './meterLaw';

describe('segment meter', () => {
  it.each([
    [-160, 0],
    [-36, 0],
    [-33.1, 0],
    [-33, 1],
    [-18, 6],
    [-12, 8],
    [-0.1, 11],
    [0, 12],
    [6, 12],
    [NaN, 0],
    [-Infinity, 0],
  ])('%d dBFS lights %d segments', (level, lit) => {
    expect(segmentsForLevel(level)).toBe(lit);
  });

  it.each([
    [12.4, 12],
    [12.6, 12],
    [7.5, 8],
    [-1, 0],
    [NaN, 0],
  ])('a lit value of %d lights %d of 12', (lit, n) => {
    expect(litCount(lit, 12)).toBe(n);
  });

  it('has seven low, four warm and one clip segment of twelve', () => {
    const zones = Array.from({ length: 12 }, (_, i) => segmentZone(i + 1, 12));
    expect(zones).toEqual(['lo', 'lo', 'lo', 'lo', 'lo', 'lo', 'lo', 'warm', 'warm', 'warm', 'warm', 'clip']);
  });
});

describe('bar meter law', () => {
  it.each([
    ['silence', -160, 0, 'normal'],
    ['-58 dBFS', -58, 0, 'normal'],
    ['-38 dBFS', -38, 0.375, 'normal'],
    ['the alignment level', -18, 0.75, 'normal'],
    ['-17.5 dBFS', -17.5, 0.7569, 'warm'],
    ['-9 dBFS', -9, 0.875, 'warm'],
    ['-8.5 dBFS', -8.5, 0.8819, 'hot'],
    ['0 dBFS', 0, 1, 'hot'],
    ['+6 dBFS', 6, 1, 'hot'],
    ['NaN', NaN, 0, 'normal'],
  ])('%s', (_name, level, pos, zone) => {
    const p = barPosition(level);
    expect(p).toBeCloseTo(pos, 4);
    expect(barZone(p)).toBe(zone);
  });
});

describe('bar meter ticks', () => {
  const labels = (height: number, aligned: boolean, inset = 14, faderMin = -60, faderMax = 10) =>
    barTicks({ height, inset, aligned, faderMin, faderMax }).map((t) => t.label);

  it.each([
    [156, ['-40', '-35', '-30', '-26', '-20', '-16', '-12', '-6', '0', '+5', '+11', '+18']],
    [400, ['-40', '-35', '-30', '-26', '-20', '-16', '-12', '-6', '0', '+5', '+11', '+18']],
    [100, ['-40', '-30', '-20', '-12', '0', '+11']],
  ])('aligned with the fader marks at %d px', (height, expected) => {
    expect(labels(height, true)).toEqual(expected);
  });

  it('aligned ticks sit at the heights of the fader marks', () => {
    const ticks = barTicks({ height: 240, inset: 14, aligned: true, faderMin: -60, faderMax: 10 });
    const zero = ticks.find((t) => t.label === '0');
    expect(zero?.major).toBe(true);
    expect(zero?.y).toBeCloseTo(14 + 212 * 0.25, 9);
    expect(ticks.filter((t) => t.major)).toHaveLength(1);
  });

  it.each([
    [100, 14],
    [240, 14],
    [80, 4],
    [96, 4],
  ])('fixed ticks at %d px with inset %d', (height, inset) => {
    expect(labels(height, false, inset)).toEqual(['-40', '-30', '-20', '-10', '0', '+9', '+18']);
  });

  it('a narrow fader range loses the marks outside it', () => {
    expect(labels(400, true, 14, -40, 10)).toEqual([
      '-35',
      '-30',
      '-26',
      '-20',
      '-16',
      '-12',
      '-6',
      '0',
      '+5',
      '+11',
      '+18',
    ]);
  });
});
