import { describe, expect, it } from 'vitest';
import {
  readBindings,
  readDesktopOutputs,
  readFaderCount,
  objectMember,
  defaultDesktopOutputs,
} from './settingsReaders';

describe('desktopOutputs', () => {
  const current = { pgm: 'A', pfl: 'B', pgmOnPfl: true, bufferFrames: 480 };
  it.each([
    ['not an object', 'Speakers', current],
    ['null', null, current],
    ['an array', [1], current],
    [
      'all valid',
      { pgm: 'X', pfl: '', pgmOnPfl: false, bufferFrames: 2048 },
      { pgm: 'X', pfl: '', pgmOnPfl: false, bufferFrames: 2048 },
    ],
    [
      'block size out of the list',
      { pgm: 'X', pfl: 'Y', pgmOnPfl: false, bufferFrames: 300 },
      { pgm: 'X', pfl: 'Y', pgmOnPfl: false, bufferFrames: 480 },
    ],
    ['block size as text', { bufferFrames: '512' }, current],
    ['wrong types', { pgm: 1, pfl: null, pgmOnPfl: 'true' }, current],
  ])('%s', (_n, value, want) => {
    expect(readDesktopOutputs(value, current)).toEqual(want);
  });
  it('defaults', () => expect(readDesktopOutputs(undefined)).toEqual(defaultDesktopOutputs()));
});

describe('consoleFaders', () => {
  it.each([
    [8, 8],
    [1, 1],
    [24, 24],
    [12.5, 13],
    [3.2, 3],
    [30, null],
    [0, null],
    [24.4, null],
    ['12', null],
    [Number.NaN, null],
    [undefined, null],
  ])('%s → %s', (v, want) => {
    expect(readFaderCount({ consoleFaders: { s: v } }, 's')).toBe(want);
  });
  it('member not an object', () => expect(readFaderCount({ consoleFaders: [12] }, '0')).toBeNull());
});

describe('consoleBindings', () => {
  const all = (head: number[]) => [...head, ...new Array(24 - head.length).fill(-1)];
  it.each([
    ['mixed elements', [5, -2, 3.5, '7'], all([5, -1, -1, -1])],
    ['beyond safe integers', [2 ** 53, 0], all([-1, 0])],
    ['longer than 24', Array.from({ length: 30 }, (_, i) => i), Array.from({ length: 24 }, (_, i) => i)],
    ['not an array', { 0: 1 }, all([])],
  ])('%s', (_n, list, want) => {
    expect(readBindings({ consoleBindings: { s: list } }, 's')).toEqual(want);
  });
  it('member of the wrong type counts as an empty object', () => {
    expect(objectMember({ consoleBindings: 'x' }, 'consoleBindings')).toEqual({});
    expect(readBindings({ consoleBindings: null }, 's')).toEqual(all([]));
  });
});
