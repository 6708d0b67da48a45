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
    [12, 12],
    [12.5, 13],
    [3.2, 3],
    [25, null],
    [30, null],
    [0, null],
    [24.4, null],
    ['12', null],
    [Number.NaN, null],
    [undefined, null],
  ])('%s → %s', (v, want) => {
    expect(readFaderCount({ consoleFaders: { s: v } }, 's')).toBe(want);
  });
  it.each([
    ['another surface only', { other: 5 }],
    ['a list', [12]],
    ['null', null],
    ['text', 'x'],
    ['an inherited name', {}],
  ])('member %s: no count', (_n, member) => {
    expect(readFaderCount({ consoleFaders: member }, 's')).toBeNull();
    expect(readFaderCount({ consoleFaders: member }, 'toString')).toBeNull();
  });
});

describe('consoleBindings', () => {
  const all = (head: number[]) => [...head, ...new Array(24 - head.length).fill(-1)];
  it.each([
    ['mixed elements', [5, -2, 3.5, '7', 1e300, 2 ** 53], all([5, -1, -1, -1, -1, -1])],
    ['beyond safe integers', [2 ** 53, 0], all([-1, 0])],
    ['shorter than 24', [4, 4], all([4, 4])],
    ['longer than 24', Array.from({ length: 30 }, (_, i) => i), Array.from({ length: 24 }, (_, i) => i)],
  ])('%s', (_n, list, want) => {
    expect(readBindings({ consoleBindings: { s: list } }, 's')).toEqual(want);
  });
  it.each([
    ['not a list', { s: { 0: 1 } }],
    ['another surface only', { t: [1] }],
    ['member a list', [[1]]],
    ['member null', null],
    ['member text', 'x'],
  ])('%s: none stored', (_n, member) => {
    expect(readBindings({ consoleBindings: member }, 's')).toBeNull();
  });
  it('member of the wrong type counts as an empty object', () => {
    expect(objectMember({ consoleBindings: 'x' }, 'consoleBindings')).toEqual({});
  });
});
