// A fake back end for the links' page tests, in place of lib/bridge: every
// command is recorded in order and answered by the test's own rule (a value,
// a promise, or a throw for a refusal), and the page's event handler is kept
// so that a test can emit events.
import { vi } from 'vitest';

export interface BridgeRecord {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handler: null | ((e: { payload: unknown }) => void);
  listenCalls: number;
}

export function fakeBridge(record: BridgeRecord, answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  return {
    invoke: vi.fn((cmd: string, args: Record<string, unknown>) => {
      record.calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    }),
    listen: vi.fn(async (_name: string, handler: (e: { payload: unknown }) => void) => {
      record.listenCalls++;
      record.handler = handler;
      return () => {};
    }),
    unlisten: vi.fn(),
    transformCallback: vi.fn(),
  };
}
