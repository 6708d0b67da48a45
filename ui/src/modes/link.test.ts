import { describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  handler: null as null | ((e: { payload: unknown }) => void),
  listenCalls: 0,
}));

vi.mock('../lib/bridge', async () => (await import('./fixtures/fakeBridge')).fakeBridge(bridge, () => null));

import { linkModule } from './link';

/** A per-surface object that records the events it was handed. */
class Recorder {
  readonly seen: string[] = [];
  readonly disconnect = vi.fn();
  constructor(readonly coreId: string) {}
}

describe('linkModule', () => {
  it('routes each event to its own surface and drops the events of a dropped one', async () => {
    const routed: [string, Recorder | undefined][] = [];
    const link = linkModule({
      event: 'test:event',
      create: (id) => new Recorder(id),
      route: (ev, target) => {
        routed.push([ev.coreId, target]);
        target?.seen.push(String(ev.n));
      },
    });
    await link.listen();
    await link.listen();
    expect(bridge.listenCalls).toBe(1);
    const emit = (coreId: string, n: number) => bridge.handler!({ payload: JSON.stringify({ coreId, n }) });

    const a = link.get('a');
    const b = link.get('b');
    emit('b', 1);
    emit('a', 2);
    expect([a.seen, b.seen]).toEqual([['2'], ['1']]);

    link.drop('a');
    expect(a.disconnect).toHaveBeenCalledOnce();
    emit('a', 3);
    // The late event reaches neither the dropped object nor a new one.
    expect(a.seen).toEqual(['2']);
    expect(routed.at(-1)).toEqual(['a', undefined]);
    expect(link.find('a')).toBeUndefined();
    expect(link.get('a')).not.toBe(a);
  });
});
