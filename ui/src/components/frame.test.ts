import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, fireEvent } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import DrawerFrame from './DrawerFrame.svelte';
import Toaster from './Toaster.svelte';
import { showToast } from '../lib/toasts.svelte';
import { quietCancelledAnimations } from './fixtures/animations';

quietCancelledAnimations();

afterEach(() => {
  cleanup();
});

describe('DrawerFrame', () => {
  it('renders nothing while closed', () => {
    const { container } = render(DrawerFrame, { props: { open: false, title: 'About' } });
    expect(container.querySelector('.drawer')).toBeNull();
    expect(container.querySelector('.overlay')).toBeNull();
  });

  it('is a labelled modal panel with the close button first in focus', () => {
    const onclose = vi.fn();
    const { getByRole, container } = render(DrawerFrame, {
      props: { open: true, title: 'About Korvane Zoduraz', onclose },
    });
    const panel = getByRole('dialog');
    expect(panel.getAttribute('aria-modal')).toBe('true');
    expect(panel.getAttribute('aria-label')).toBe('About Korvane Zoduraz');
    expect(panel.querySelector('h2')?.textContent).toBe('About Korvane Zoduraz');
    const close = panel.querySelector<HTMLButtonElement>('button.x')!;
    expect(close.getAttribute('aria-label')).toBe('Close');
    expect(document.activeElement).toBe(close);
    close.click();
    container.querySelector<HTMLButtonElement>('.overlay')!.click();
    expect(onclose).toHaveBeenCalledTimes(2);
  });

  it('one Escape with two drawers open closes only the upper one', async () => {
    const lower = vi.fn();
    const upper = vi.fn();
    render(DrawerFrame, { props: { open: true, title: 'About', onclose: lower } });
    render(DrawerFrame, { props: { open: true, title: 'Version History', onclose: upper, z: 202 } });
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
  });
});

describe('Toaster', () => {
  it('shows each message as text, with its kind as class', () => {
    const { container } = render(Toaster);
    showToast('<b>Speakers</b> $&', 'error');
    showToast('odd kind', 'warning');
    flushSync();
    const toasts = [...container.querySelectorAll('.toast')];
    expect(
      toasts.map((t) => t.className.split(/\s+/).filter((c) => c === 'toast' || c === 'error' || c === 'info')),
    ).toEqual([
      ['toast', 'error'],
      ['toast', 'info'],
    ]);
    expect(toasts[0].textContent?.trim()).toBe('<b>Speakers</b> $&');
    expect(toasts[0].querySelector('b')).toBeNull();
    expect(container.querySelector('.toaster')?.getAttribute('aria-live')).toBe('polite');
  });
});
