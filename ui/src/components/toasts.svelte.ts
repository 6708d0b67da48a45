// Passing notices in the lower right corner. A notice carries its text as it
// was when raised, goes by itself after its life time and cannot be dismissed.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  msg: string;
  kind: string;
}

export const DEFAULT_TOAST_MS = 3500;

export const toastList = $state<Toast[]>([]);

let lastId = 0;

export function showToast(msg: string, kind: ToastKind | string = 'info', duration: number = DEFAULT_TOAST_MS): void {
  const id = ++lastId;
  toastList.push({ id, msg: String(msg), kind });
  setTimeout(() => {
    const i = toastList.findIndex((t) => t.id === id);
    if (i >= 0) toastList.splice(i, 1);
  }, duration);
}
