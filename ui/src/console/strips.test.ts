import { describe, expect, it, vi } from 'vitest';
import type { StripRecord } from '../lib/controller';
import { dragDrop } from './dragDrop';
import {
  bindingsMember,
  followRecords,
  freshLocals,
  hitStrip,
  moveEntry,
  moveStrip,
  parseStripDrop,
  resetBindings,
} from './strips';

function rec(id: number, over: Partial<StripRecord> = {}): StripRecord {
  return {
    id,
    label: `Ch ${id + 1}`,
    fader: 0,
    on: false,
    pfl1: false,
    pfl2: false,
    solo: false,
    meter: { input: [-160, -160], afl: [] },
    ...over,
  };
}

describe('strip reorder', () => {
  // Positions counted from 1, as the operator sees them.
  it.each([
    ['strip 3 on strip 6 lands in front of 6', 3, 6, 'ABDECFGH'],
    ['strip 6 on strip 3 lands in front of 3', 6, 3, 'ABFCDEGH'],
    ['a strip on its right-hand neighbour stays', 3, 4, 'ABCDEFGH'],
    ['a strip on itself stays', 5, 5, 'ABCDEFGH'],
    ['the first strip on the last', 1, 8, 'BCDEFGAH'],
    ['the last strip on the first', 8, 1, 'HABCDEFG'],
  ])('%s', (_name, from, to, expected) => {
    const list = [...'ABCDEFGH'];
    moveEntry(list, from - 1, to - 1);
    expect(list.join('')).toBe(expected);
  });

  it('moves level, keys and binding together and leaves the touched flags', () => {
    const locals = freshLocals();
    const bindings = Array.from({ length: 24 }, (_, i) => i + 100);
    locals.levels[2] = -6;
    locals.ons[2] = true;
    locals.pfls[2] = true;
    locals.touched[2] = true;
    moveStrip(locals, bindings, 2, 5);
    expect(bindings.slice(0, 6)).toEqual([100, 101, 103, 104, 102, 105]);
    expect(locals.levels[4]).toBe(-6);
    expect(locals.ons[4]).toBe(true);
    expect(locals.pfls[4]).toBe(true);
    expect(locals.touched[2]).toBe(true);
    expect(locals.touched[4]).toBe(false);
    expect(bindings).toHaveLength(24);
  });

  it.each([
    ['5', '2', { from: 2, to: 5 }],
    ['2', '2', null],
    ['1e1', '2', null],
    ['0x3', '2', null],
    ['3', ' 2', null],
    ['3', 2, null],
    ['24', '2', null],
    ['', '2', null],
  ])('drop target %j with source %j', (key, trackId, expected) => {
    expect(parseStripDrop(key, trackId)).toEqual(expected);
  });
});

describe('following the records', () => {
  it('takes level, ON and PFL of the bound records, closing -100 dB and below', () => {
    const locals = freshLocals();
    const records = [rec(7, { fader: -3, on: true }), rec(9, { fader: -100, pfl1: true }), rec(4, { fader: -99.5 })];
    followRecords(locals, records, [9, 7, 4, 12, 7, ...new Array(19).fill(-1)], 8);
    expect(locals.levels.slice(0, 5)).toEqual([-Infinity, -3, -99.5, -Infinity, -3]);
    expect(locals.ons.slice(0, 5)).toEqual([false, true, false, false, true]);
    expect(locals.pfls.slice(0, 2)).toEqual([true, false]);
  });

  it('leaves touched strips, unbound strips and hidden positions alone', () => {
    const locals = freshLocals();
    locals.levels[0] = -20;
    locals.touched[0] = true;
    locals.levels[1] = -30;
    locals.ons[1] = true;
    locals.levels[5] = -40;
    const records = [rec(0, { fader: 5 }), rec(1, { fader: 6 })];
    followRecords(locals, records, [0, 99, -1, 1, 0, 1, ...new Array(18).fill(-1)], 5);
    expect(locals.levels.slice(0, 6)).toEqual([-20, -30, -Infinity, 6, 5, -40]);
    expect(locals.ons[1]).toBe(true);
    locals.touched[0] = false;
    followRecords(locals, records, [0], 1);
    expect(locals.levels[0]).toBe(5);
  });

  it('Reset Layout binds the records in order and reports the empty positions', () => {
    const bindings = new Array(24).fill(3);
    const empty = resetBindings(bindings, [rec(5), rec(2), rec(8)]);
    expect(bindings.slice(0, 4)).toEqual([5, 2, 8, -1]);
    expect(empty).toEqual(Array.from({ length: 21 }, (_, i) => i + 3));
  });

  it('Reset Layout with 30 records binds the first 24', () => {
    const records = Array.from({ length: 30 }, (_, i) => rec(i * 2));
    const bindings = new Array(24).fill(-1);
    expect(resetBindings(bindings, records)).toEqual([]);
    expect(bindings).toEqual(Array.from({ length: 24 }, (_, i) => i * 2));
  });
});

describe('stored console members', () => {
  it('writes a copy of the bindings and keeps other surfaces', () => {
    const bindings = new Array(24).fill(-1);
    bindings[0] = 4;
    const member = bindingsMember({ other: [1, 2] }, 's', bindings);
    bindings[0] = 9;
    expect(member).toEqual({ other: [1, 2], s: [4, ...new Array(23).fill(-1)] });
    expect(bindingsMember([1], 's', bindings)).toEqual({ s: bindings });
  });
});

describe('strip hit test', () => {
  const snap = {
    scrollLeft: 0,
    rowTop: 100,
    rowBottom: 500,
    strips: [
      { idx: 0, left: 10, right: 90 },
      { idx: 1, left: 96, right: 176 },
    ],
  };
  it.each([
    [50, 300, 0, 0],
    [90, 300, 0, 0],
    [93, 300, 0, null],
    [100, 300, 0, 1],
    [50, 99, 0, null],
    [50, 501, 0, null],
    [20, 300, 80, 1],
  ])('point (%d, %d) with scroll %d hits %s', (x, y, scroll, hit) => {
    expect(hitStrip(snap, x, y, scroll)).toBe(hit);
  });
});

describe('dragDrop', () => {
  const ev = { clientX: 5, clientY: 6 };

  it('hands the drop to the handler of its kind', () => {
    const handler = vi.fn();
    const off = dragDrop.registerDropKind('console-strip', handler);
    const payload = { kind: 'console-strip', trackId: '2' };
    dragDrop.begin(payload, ev);
    expect(dragDrop.active).toBe(true);
    dragDrop.setHover('console-strip:5');
    dragDrop.end(dragDrop.hoverKey);
    expect(handler).toHaveBeenCalledWith('5', payload);
    expect(dragDrop.active).toBe(false);
    expect(dragDrop.payload).toBeNull();
    off();
  });

  it.each([[null], [''], ['console-strip'], [':5'], ['other:5']])('ignores the end key %j', (key) => {
    const handler = vi.fn();
    const off = dragDrop.registerDropKind('console-strip', handler);
    dragDrop.begin({ kind: 'console-strip' }, ev);
    dragDrop.end(key);
    expect(handler).not.toHaveBeenCalled();
    off();
  });

  it('does nothing when no drag is active', () => {
    const handler = vi.fn();
    const off = dragDrop.registerDropKind('console-strip', handler);
    dragDrop.end('console-strip:1');
    expect(handler).not.toHaveBeenCalled();
    off();
  });

  it('a stale unregister leaves a newer handler in place', () => {
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = dragDrop.registerDropKind('k', first);
    const offSecond = dragDrop.registerDropKind('k', second);
    offFirst();
    dragDrop.begin({ kind: 'k' }, ev);
    dragDrop.end('k:1');
    expect(second).toHaveBeenCalledOnce();
    expect(first).not.toHaveBeenCalled();
    offSecond();
  });
});
