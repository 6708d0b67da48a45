import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import Fader from './Fader.svelte';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function setup(props: Record<string, unknown> = {}) {
  const onChange = vi.fn();
  const onTouchStart = vi.fn();
  const onTouchEnd = vi.fn();
  const r = render(Fader, { props: { onChange, onTouchStart, onTouchEnd, ...props } });
  const slider = r.getByRole('slider');
  const cap = r.container.querySelector('.fdr-cap') as HTMLElement;
  const readout = () => r.container.querySelector('.fdr-val')?.textContent;
  return { ...r, slider, cap, readout, onChange, onTouchStart, onTouchEnd };
}

describe('Fader keys, wheel and double-click', () => {
  it.each([
    ['ArrowUp', {}, -Infinity, -59.5],
    ['ArrowDown', {}, -Infinity, -60],
    ['End', {}, -Infinity, -60],
    ['End', {}, 3, -60],
    ['Home', {}, -Infinity, 10],
    ['ArrowRight', {}, 0, 0.5],
    ['ArrowLeft', {}, 0, -0.5],
    ['ArrowUp', { shiftKey: true }, 0, 5],
    ['ArrowUp', { shiftKey: true }, 8, 10],
    ['ArrowDown', { shiftKey: true }, -55, -60],
  ])('%s %j from %d sets %d at once', async (key, mods, start, expected) => {
    const f = setup({ value: start });
    await fireEvent.keyDown(f.slider, { key, ...mods });
    expect(f.onChange.mock.calls).toEqual([[expected]]);
    expect(f.slider.getAttribute('aria-valuenow')).toBe(String(expected));
  });

  it('reports nothing for a key that changes nothing and lets other keys pass', async () => {
    const f = setup({ value: 10 });
    await fireEvent.keyDown(f.slider, { key: 'Home' });
    const other = new KeyboardEvent('keydown', { key: 'a', cancelable: true, bubbles: true });
    f.slider.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
    expect(f.onChange).not.toHaveBeenCalled();
  });

  it('double-click sets the default value, and reports nothing when already there', async () => {
    const f = setup({ value: -12, defaultValue: 0 });
    await fireEvent.dblClick(f.slider);
    expect(f.onChange.mock.calls).toEqual([[0]]);
    await fireEvent.dblClick(f.slider);
    expect(f.onChange).toHaveBeenCalledTimes(1);
    expect(f.readout()).toBe('+0 dB');
  });

  it('wheel steps once per event, from the bottom of the range at minus infinity', async () => {
    const f = setup({ value: -Infinity });
    const up = new WheelEvent('wheel', { deltaY: -300, cancelable: true, bubbles: true });
    f.slider.dispatchEvent(up);
    expect(up.defaultPrevented).toBe(true);
    f.slider.dispatchEvent(new WheelEvent('wheel', { deltaY: 1, cancelable: true }));
    f.slider.dispatchEvent(new WheelEvent('wheel', { deltaY: 1, cancelable: true }));
    expect(f.onChange.mock.calls).toEqual([[-59.5], [-60]]);
  });

  it('a disabled fader takes no input and leaves the focus order', async () => {
    const f = setup({ value: 0, disabled: true });
    await fireEvent.keyDown(f.slider, { key: 'Home' });
    await fireEvent.dblClick(f.slider);
    f.slider.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, cancelable: true }));
    await fireEvent.pointerDown(f.cap, { clientY: 100, pointerId: 1 });
    expect(f.onChange).not.toHaveBeenCalled();
    expect(f.onTouchStart).not.toHaveBeenCalled();
    expect(f.slider.getAttribute('tabindex')).toBe('-1');
    expect(f.slider.classList.contains('disabled')).toBe(true);
  });

  it('names itself and shows minus infinity', () => {
    const f = setup({ value: -Infinity });
    expect(f.slider.getAttribute('aria-label')).toBe('Fader');
    expect(f.slider.getAttribute('aria-valuenow')).toBe('-60');
    expect(f.readout()).toBe('−∞ dB');
  });
});

describe('Fader drag', () => {
  function fakeTimers() {
    vi.useFakeTimers({
      toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'],
    });
  }
  // height 240: the travel is 212 px.
  const T = 212;

  it('follows the movement, throttles reports to one per 25 ms and reports the end at once', async () => {
    fakeTimers();
    const f = setup({ value: 0 });
    await fireEvent.pointerDown(f.cap, { clientY: 300, pointerId: 1 });
    expect(f.onTouchStart).toHaveBeenCalledOnce();
    await fireEvent.pointerMove(f.cap, { clientY: 300 - 0.1 * T, pointerId: 1 });
    vi.advanceTimersToNextFrame();
    expect(f.onChange.mock.calls).toEqual([[4]]);
    // Two moves inside one frame are folded into one computation, 16 ms after
    // the first report: the report waits for the rest of the 25 ms.
    await fireEvent.pointerMove(f.cap, { clientY: 300 - 0.15 * T, pointerId: 1 });
    await fireEvent.pointerMove(f.cap, { clientY: 300 - 0.2 * T, pointerId: 1 });
    vi.advanceTimersToNextFrame();
    expect(f.onChange).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(8);
    expect(f.onChange).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(f.onChange.mock.calls).toEqual([[4], [8]]);
    await fireEvent.pointerMove(f.cap, { clientY: 300 - 0.05 * T, pointerId: 1 });
    vi.advanceTimersToNextFrame();
    await fireEvent.pointerUp(f.cap, { clientY: 300 - 0.05 * T, pointerId: 1 });
    expect(f.onChange.mock.calls.at(-1)).toEqual([2]);
    expect(f.onTouchEnd).toHaveBeenCalledOnce();
    const calls = f.onChange.mock.calls.length;
    vi.advanceTimersByTime(100);
    expect(f.onChange).toHaveBeenCalledTimes(calls);
  });

  it('a drag that ends where it started reports nothing', async () => {
    fakeTimers();
    const f = setup({ value: -6 });
    await fireEvent.pointerDown(f.cap, { clientY: 300, pointerId: 1 });
    await fireEvent.pointerMove(f.cap, { clientY: 250, pointerId: 1 });
    await fireEvent.pointerMove(f.cap, { clientY: 300, pointerId: 1 });
    vi.advanceTimersToNextFrame();
    await fireEvent.pointerUp(f.cap, { clientY: 300, pointerId: 1 });
    vi.advanceTimersByTime(100);
    expect(f.onChange).not.toHaveBeenCalled();
    expect(f.onTouchEnd).toHaveBeenCalledOnce();
  });

  it('a move not yet drawn when the pointer is let go still counts', async () => {
    fakeTimers();
    const f = setup({ value: -50 });
    await fireEvent.pointerDown(f.cap, { clientY: 100, pointerId: 1 });
    await fireEvent.pointerMove(f.cap, { clientY: 100 + T, pointerId: 1 });
    await fireEvent.pointerUp(f.cap, { pointerId: 1 });
    expect(f.onChange.mock.calls.at(-1)).toEqual([-Infinity]);
    expect(f.readout()).toBe('−∞ dB');
  });

  it('a drag to the very bottom gives minus infinity', async () => {
    fakeTimers();
    const f = setup({ value: -50 });
    await fireEvent.pointerDown(f.cap, { clientY: 100, pointerId: 1 });
    await fireEvent.pointerMove(f.cap, { clientY: 100 + T, pointerId: 1 });
    vi.advanceTimersToNextFrame();
    await fireEvent.pointerUp(f.cap, { pointerId: 1 });
    expect(f.onChange.mock.calls.at(-1)).toEqual([-Infinity]);
    expect(f.readout()).toBe('−∞ dB');
  });
});

describe('Fader geometry', () => {
  // Body 240 high: travel 212, unity 53 below the top of the travel.
  it.each([
    [0, 'translateY(53px)', 'scaleY(0)', false],
    [-Infinity, 'translateY(212px)', 'scaleY(0.75)', false],
    [10, 'translateY(0px)', 'scaleY(-0.25)', true],
  ])(
    'at %d dB the cap is moved by %s and the fill scaled by %s, each by its own transform',
    (value, cap, fill, boost) => {
      const f = setup({ value });
      const body = f.container.querySelector('.fdr-body') as HTMLElement;
      const bar = f.container.querySelector('.fdr-fill') as HTMLElement;
      expect(f.cap.style.transform).toBe(cap);
      expect(bar.style.transform).toBe(fill);
      expect(bar.classList.contains('boost')).toBe(boost);
      // No custom property anywhere in the control's inline styles.
      for (const el of [f.slider, body, bar, f.cap]) expect(el.getAttribute('style') ?? '').not.toContain('--');
    },
  );
});
