import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/svelte';

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('./lib/bridge', () => ({ invoke: bridge.invoke, listen: vi.fn(), transformCallback: vi.fn() }));
vi.mock('./plugins', async (original) => {
  const real = await original<typeof import('./plugins')>();
  const FakeViewer = (await import('./components/fixtures/FakeViewer.svelte')).default;
  return { ...real, PageViewer: FakeViewer };
});

import App from './App.svelte';
import { setLanguage } from './i18n';
import { quietCancelledAnimations } from './components/fixtures/animations';

quietCancelledAnimations();

/** One frame of the fake clock, with room to spare. */
const FRAME_MS = 20;

// The page loads the working layout and the links while it starts; loaded
// here first, they are at hand within the fake timers' steps.
beforeAll(async () => {
  await import('./Workspace.svelte');
  await import('./plugins');
});

afterEach(() => {
  vi.useRealTimers();
  cleanup();
});

describe('page shell', () => {
  it('with no back end: one pass through the start-up, then the working layout 280 ms after 100 %', async () => {
    const realSetTimeout = globalThis.setTimeout;
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.invoke.mockImplementation(() => Promise.reject('bridge unavailable'));
    const { container } = render(App);
    expect(container.querySelector('[data-testid=splash]')).not.toBeNull();
    expect(bridge.invoke).toHaveBeenCalledWith('show_main_window');
    // The links load once the start screen has had its first frame.
    await vi.advanceTimersByTimeAsync(0);
    expect(container.querySelector<HTMLElement>('.progfill')!.style.width).toBe('0%');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    // The later parts of the page are real module loads, slow on a busy
    // machine: wait for them in real time while the page's clock stands.
    const progress = () => container.querySelector<HTMLElement>('.progfill')!.style.width;
    for (let i = 0; i < 400 && progress() !== '100%'; i++) {
      await new Promise((r) => realSetTimeout(r, 25));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(progress()).toBe('100%');
    expect(container.querySelector('.shell')).toBeNull();
    await vi.advanceTimersByTimeAsync(280);
    expect(container.querySelector('.shell #zoduraz-topbar')).not.toBeNull();
    expect(container.querySelector('.shell .content .cores-page')).not.toBeNull();
    expect(container.querySelector('[data-testid=toaster]')).not.toBeNull();
    // The surfaces still get their tabs, and nothing overwrites the stored settings.
    expect([...container.querySelectorAll('.core-tab')].map((t) => t.textContent?.trim())).toEqual(['Desktop']);
    expect(bridge.invoke.mock.calls.filter(([cmd]) => cmd === 'save_settings')).toEqual([]);
    // The start screen fades out above the layout and takes no input meanwhile.
    expect(container.querySelector('[data-testid=splash]')?.hasAttribute('inert')).toBe(true);
    // Its fade runs in real time: wait for it to end rather than for a fixed time.
    vi.useRealTimers();
    await waitFor(() => expect(container.querySelector('[data-testid=splash]')).toBeNull(), {
      timeout: 5000,
      interval: 20,
    });
    warn.mockRestore();
  });

  it('the manual viewer follows the language', async () => {
    vi.useFakeTimers();
    bridge.invoke.mockResolvedValue({});
    const { container } = render(App);
    await vi.advanceTimersByTimeAsync(300);
    const viewers = () =>
      [...container.querySelectorAll('.fake-viewer')].map((v) => [
        v.getAttribute('data-title'),
        v.getAttribute('data-src'),
      ]);
    expect(viewers()[1]).toEqual(['User Manual', '/manual/user_manual_en.html']);
    setLanguage('de');
    await vi.advanceTimersByTimeAsync(0);
    expect(viewers()[1]).toEqual(['Benutzerhandbuch', '/manual/user_manual_de.html']);
    expect(viewers()[0][0]).toBe('Neuigkeiten');
    setLanguage('en');
  });
});

describe('the About chain in the shell', () => {
  const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
  // Drawers play their transitions in real time: each step waits for its end
  // state rather than for a fixed time, so a busy machine cannot fail it.
  const settle = <T>(check: () => T) => waitFor(check, { timeout: 5000, interval: 20 });

  it('About → version history → Escape → About → close hands focus back to the menu trigger', async () => {
    bridge.invoke.mockImplementation((cmd: string) => Promise.resolve(cmd === 'load_settings' ? {} : null));
    const { container, getByTestId, queryByTestId } = render(App);
    const trigger = await settle(() => getByTestId('menu-trigger'));
    trigger.click();
    const entry = await settle(() => {
      const el = container.querySelector<HTMLButtonElement>('[data-menu=about]');
      expect(el).not.toBeNull();
      return el!;
    });
    entry.click();
    await settle(() => expect(getByTestId('about-drawer').contains(document.activeElement)).toBe(true));

    getByTestId('about-version').click();
    await settle(() => {
      expect(queryByTestId('about-drawer')).toBeNull();
      const history = container.querySelector('[role=dialog][aria-label="Version History"]');
      expect(history?.contains(document.activeElement)).toBe(true);
    });

    escape();
    await settle(() => {
      expect(container.querySelector('[role=dialog][aria-label="Version History"]')).toBeNull();
      expect(getByTestId('about-drawer').contains(document.activeElement)).toBe(true);
    });

    escape();
    await settle(() => {
      expect(queryByTestId('about-drawer')).toBeNull();
      expect(document.activeElement).toBe(getByTestId('menu-trigger'));
    });
  });
});
