// The page's listeners of the link events: each event name has one listener
// per page load, which parses the payload (a JSON text) and hands the object
// to the controller of its surface.

import { listen } from '../lib/bridge';

/** The object of an event payload that carries a `coreId`; null for anything else. */
export function parseLinkEvent(payload: unknown): (Record<string, unknown> & { coreId: string }) | null {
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
 * A registration function for one event name: the first call registers
 * `route` as its listener and completes once the shell has confirmed it; a
 * later call does nothing (after a failed registration it tries again).
 */
export function listenOnce(name: string, route: (payload: unknown) => void): () => Promise<void> {
  let registration: Promise<void> | null = null;
  return () => {
    if (!registration) {
      registration = listen<unknown>(name, (e) => route(e.payload)).then(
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
