export { showToast, dismissToast, toastList, DEFAULT_TOAST_MS, type Toast, type ToastKind } from './toasts.svelte';
