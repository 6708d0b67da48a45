import { describe, expect, it } from 'vitest';
import { dbToTravel, markLabel, readoutText, scaleMarks, snapLevel, travelToDb } from './faderLaw';

describe('fader law', () => {
  it.each([
    [-60, 0.023717],
    [-36, 0.094419],
    [-24, 0.188391],
    [-18, 0.26611],
    [-12, 0.37589],
    [-9, 0.446747],
    [-6, 0.530959],
    [-3, 0.631046],
    [0, 0.75],
    [3, 0.825],
    [6, 0.9],
    [10, 1],
  ])('puts %d dB at %f of the travel and reads it back', (db, pos) => {
    expect(dbToTravel(db, 10)).toBeCloseTo(pos, 6);
    expect(travelToDb(dbToTravel(db, 10), 10)).toBeCloseTo(db, 9);
  });

  it.each([
    ['minus infinity', -Infinity, 10, 0],
    ['NaN', NaN, 10, 0],
    ['-80 dB', -80, 10, 0],
    ['just above -80 dB', -79.99, 10, 0.0075],
    ['above the upper end', 20, 10, 1],
    ['+5 dB with an upper end of 0', 5, 0, 1],
  ])('dbToTravel of %s', (_name, db, max, pos) => {
    expect(dbToTravel(db, max)).toBeCloseTo(pos, 4);
  });

  it.each([
    [0.0029, 10, -Infinity],
    [0, 10, -Infinity],
    [1, 10, 10],
    [0.9, 10, 6],
    [0.75, 10, 0],
    [0.75, 24, 0],
    [0.75, 0, 0],
    [0.003, 10, -95.92],
  ])('travelToDb(%f, %d) = %f', (pos, max, db) => {
    if (db === -Infinity) expect(travelToDb(pos, max)).toBe(-Infinity);
    else expect(travelToDb(pos, max)).toBeCloseTo(db, 2);
  });

  it.each([
    [-60, 10, ['−∞', '-60', '-36', '-24', '-18', '-12', '-9', '-6', '-3', '0', '+3', '+6', '+10']],
    [-40, 10, ['-36', '-24', '-18', '-12', '-9', '-6', '-3', '0', '+3', '+6', '+10']],
    [-60, 6, ['−∞', '-60', '-36', '-24', '-18', '-12', '-9', '-6', '-3', '0', '+3', '+6']],
    [-50, 10, ['-36', '-24', '-18', '-12', '-9', '-6', '-3', '0', '+3', '+6', '+10']],
    [-60.5, 9.5, ['−∞', '-60', '-36', '-24', '-18', '-12', '-9', '-6', '-3', '0', '+3', '+6', '+10']],
  ])('scaleMarks(%d, %d)', (min, max, labels) => {
    expect(scaleMarks(min, max).map(markLabel)).toEqual(labels);
  });
});

describe('fader values', () => {
  it.each([
    ['rounds to the step', 3.24, 0.5, 3],
    ['rounds halves upward', 3.25, 0.5, 3.5],
    ['rounds negative halves upward', -3.25, 0.5, -3],
    ['clamps below the range', -75, 0.5, -60],
    ['clamps above the range', 12, 0.5, 10],
    ['keeps minus infinity', -Infinity, 0.5, -Infinity],
    ['takes plus infinity as the top', Infinity, 0.5, 10],
    ['avoids binary fractions of decimal steps', 0.3, 0.1, 0.3],
    ['never gives negative zero', -0.2, 0.5, 0],
  ])('%s', (_name, request, step, expected) => {
    const v = snapLevel(request, step, -60, 10);
    expect(v).toBe(expected);
    if (expected === 0) expect(Object.is(v, -0)).toBe(false);
  });

  it('gives the end itself when the range end is no multiple of the step', () => {
    expect(snapLevel(-100, 0.5, -59.7, 9.8)).toBe(-59.7);
    expect(snapLevel(20, 0.5, -59.7, 9.8)).toBe(9.8);
  });

  it('refuses NaN', () => {
    expect(snapLevel(NaN, 0.5, -60, 10)).toBeNull();
  });

  it.each([
    [-Infinity, '−∞ dB'],
    [0, '+0 dB'],
    [9.5, '+10 dB'],
    [-0.5, '0 dB'],
    [-60, '-60 dB'],
    [-12.5, '-12 dB'],
  ])('reads %d out as %s', (db, text) => {
    expect(readoutText(db)).toBe(text);
  });
});
