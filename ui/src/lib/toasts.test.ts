import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('showToast', () => {
  it('gives each toast its own id and timer; removal is by id', async () => {
    const { showToast, toastList } = await import('./toasts.svelte');
    showToast('Long', 'error', 8000);
    showToast('Same');
    showToast('Same', 'success');
    expect(toastList.map((t) => [t.id, t.msg, t.kind])).toEqual([
      [1, 'Long', 'error'],
      [2, 'Same', 'info'],
      [3, 'Same', 'success'],
    ]);
    vi.advanceTimersByTime(3499);
    expect(toastList).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toastList.map((t) => t.id)).toEqual([1]);
    showToast('Later');
    expect(toastList.map((t) => t.id)).toEqual([1, 4]);
    vi.advanceTimersByTime(3499);
    expect(toastList.map((t) => t.id)).toEqual([1, 4]);
    vi.advanceTimersByTime(1); // the later, shorter one leaves first
    expect(toastList.map((t) => t.id)).toEqual([1]);
    vi.advanceTimersByTime(999);
    expect(toastList.map((t) => t.id)).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(toastList).toHaveLength(0);
  });
});
