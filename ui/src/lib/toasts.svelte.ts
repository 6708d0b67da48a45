// Passing notices in the lower right corner. A notice carries its text as it
// was when raised and goes by itself after its life time; one raised with an
// endless life time stays until its raiser dismisses it. The list lies below
// every folder that raises one; components/Toaster.svelte draws it.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  msg: string;
  kind: string;
}

export const DEFAULT_TOAST_MS = 3500;

export const toastList = $state<Toast[]>([]);

let lastId = 0;

/**
 * Shows `msg` and gives its id; with `duration` Infinity it stays until `dismissToast`.
 * `kind` is a `ToastKind`; any other kind is shown as 'info'.
 */
export function showToast(msg: string, kind: string = 'info', duration: number = DEFAULT_TOAST_MS): number {
  const id = ++lastId;
  toastList.push({ id, msg: String(msg), kind });
  if (Number.isFinite(duration)) setTimeout(() => dismissToast(id), duration);
  return id;
}

/** Takes the toast `id` away; nothing happens when it has gone already. */
export function dismissToast(id: number): void {
  const i = toastList.findIndex((t) => t.id === id);
  if (i >= 0) toastList.splice(i, 1);
}
