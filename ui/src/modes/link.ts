// What the page side of every link shares with the back end: calling a
// command without ever throwing, and the one listener of a link's event.

import { invoke, listen } from '../lib/bridge';

/** Calls a command; a mock or a broken bridge that throws becomes a rejection. */
export function call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return Promise.resolve(invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The object of an event payload (a JSON text) that names its surface; null for anything else. */
export function eventObject(payload: unknown): (Record<string, unknown> & { coreId: string }) | null {
  if (typeof payload !== 'string') return null;
  let ev: unknown;
  try {
    ev = JSON.parse(payload);
  } catch {
    return null;
  }
  if (typeof ev !== 'object' || ev === null || Array.isArray(ev)) return null;
  const o = ev as Record<string, unknown>;
  return typeof o.coreId === 'string' ? (o as Record<string, unknown> & { coreId: string }) : null;
}

/**
 * Registration of the page's one listener for `event`: the returned function
 * registers it on its first call and completes once the shell has confirmed
 * it; later calls give the same registration (after a failed one it tries
 * again).
 */
export function listenerOnce(event: string, route: (payload: unknown) => void): () => Promise<void> {
  let registration: Promise<void> | null = null;
  return () => {
    if (!registration) {
      registration = listen<unknown>(event, (e) => route(e.payload)).then(
        () => undefined,
        (err) => {
          registration = null;
          throw err;
        },
      );
    }
    return registration;
  };
}
