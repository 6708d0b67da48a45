// The page's side of the command and event bridge to the back end.
//
// The shell injects `window.__ZODURAZ_IPC__` into the page's top frame only;
// it posts calls to the back end and runs the callbacks the back end answers
// with. Everything the page sends to the back end goes through `invoke`.

type Callback = (data: unknown) => void;

interface ShellIpc {
  post(message: { cmd: string; args: unknown; callback: number; error: number; options?: unknown }): void;
  transformCallback(fn: Callback, once: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __ZODURAZ_IPC__?: ShellIpc;
    __ZODURAZ__?: { invoke: typeof invoke; listen: typeof listen };
  }
}

function ipc(): ShellIpc {
  const i = window.__ZODURAZ_IPC__;
  if (!i) throw 'bridge unavailable';
  return i;
}

export function transformCallback(fn: Callback, once = false): number {
  return ipc().transformCallback(fn, once);
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: unknown): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let shell: ShellIpc;
    try {
      shell = ipc();
    } catch (e) {
      reject(e);
      return;
    }
    let okId = 0;
    let errId = 0;
    okId = shell.transformCallback((v) => {
      shell.unregisterCallback(errId);
      resolve(v as T);
    }, true);
    errId = shell.transformCallback((e) => {
      shell.unregisterCallback(okId);
      reject(e);
    }, true);
    shell.post({ cmd, args, callback: okId, error: errId, options });
  });
}

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// Page-side registry of listeners: event name -> event id -> handler number.
const listeners = new Map<string, Map<number, number>>();

export async function unlisten(event: string, eventId: number): Promise<void> {
  const byId = listeners.get(event);
  const handler = byId?.get(eventId);
  if (byId && handler !== undefined) {
    byId.delete(eventId);
    try {
      ipc().unregisterCallback(handler);
    } catch {
      /* bridge gone: nothing left to remove */
    }
  }
  await invoke('plugin:event|unlisten', { event, eventId });
}

export async function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const handlerId = transformCallback((e) => handler(e as BridgeEvent<T>));
  const eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  let byId = listeners.get(event);
  if (!byId) listeners.set(event, (byId = new Map<number, number>()));
  byId.set(eventId, handlerId);
  return () => {
    void unlisten(event, eventId).catch(() => {});
  };
}

// Top-frame scripts (and end-to-end tests) reach the bridge here.
if (typeof window !== 'undefined' && window.top === window.self) {
  window.__ZODURAZ__ = { invoke, listen };
}
