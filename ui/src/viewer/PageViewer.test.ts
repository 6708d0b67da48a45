import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import PageViewer from './PageViewer.svelte';
import { setLanguage } from '../i18n';
import { setTheme } from '../themes';
import { HELP_THEME_ID } from './frames';
import { transitionsDone as settle } from '../testAnimations';

// Transitions end before unmounting: the test DOM rejects the promise of an
// animation cancelled half way.

afterEach(async () => {
  await settle();
  cleanup();
  setLanguage('en');
  document.documentElement.removeAttribute('style');
});

const MANUAL = '/manual/user_manual_en.html';
const NEWS = 'https://www.ostraval.ch/news/index.html';

function view(props: Record<string, unknown>) {
  const onclose = vi.fn();
  const r = render(PageViewer, { props: { open: true, src: MANUAL, title: 'User Manual', onclose, ...props } });
  const backdrop = () => r.container.querySelector<HTMLElement>('.backdrop');
  const frame = () => r.container.querySelector('iframe');
  return { ...r, onclose, backdrop, frame };
}

describe('PageViewer contents', () => {
  it.each([
    { name: 'probe not ended', checked: false, remoteOk: false, frame: false, none: false },
    { name: 'probe ended, site unreachable', checked: true, remoteOk: false, frame: false, none: true },
    { name: 'probe ended, site reachable', checked: true, remoteOk: true, frame: true, none: false },
  ])('$name', ({ checked, remoteOk, frame, none }) => {
    const v = view({ src: NEWS, title: 'News', checked, remoteOk });
    const b = v.backdrop()!;
    expect(b.getAttribute('role')).toBe('dialog');
    expect(b.getAttribute('aria-modal')).toBe('true');
    expect(b.getAttribute('aria-label')).toBe('News');
    expect(v.getByRole('button', { name: 'Close' })).toBeTruthy();
    expect(!!v.frame()).toBe(frame);
    expect(!!v.queryByText('No Internet connection.')).toBe(none);
  });

  it('shows nothing while closed', () => {
    const v = view({ open: false });
    expect(v.container.innerHTML.replace(/<!---->/g, '').trim()).toBe('');
  });

  it('frames the news page sandboxed and the manual as a page of its own origin', async () => {
    const news = view({ src: NEWS, title: 'News' });
    expect(news.frame()!.getAttribute('sandbox')).toBe('allow-scripts allow-popups');
    expect(news.frame()!.getAttribute('src')).toBe(NEWS);
    await settle();
    cleanup();
    const manual = view({ themed: true });
    expect(manual.frame()!.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(manual.frame()!.getAttribute('title')).toBe('User Manual');
  });

  it('follows the language in its own texts', () => {
    const v = view({ checked: true, remoteOk: false });
    setLanguage('de');
    flushSync();
    expect(v.getByText('Keine Internetverbindung.')).toBeTruthy();
    expect(v.getByRole('button', { name: 'Schließen' })).toBeTruthy();
  });
});

describe('PageViewer closing', () => {
  it('closes on the backdrop itself, the close button and Escape, not on a click inside the box', async () => {
    const v = view({});
    await fireEvent.click(v.container.querySelector('.box')!);
    expect(v.onclose).not.toHaveBeenCalled();
    await fireEvent.click(v.backdrop()!);
    await fireEvent.click(v.getByRole('button', { name: 'Close' }));
    const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true });
    window.dispatchEvent(esc);
    expect(v.onclose).toHaveBeenCalledTimes(3);
    expect(esc.defaultPrevented).toBe(true);
  });

  it('leaves Escape alone while closed or already claimed', async () => {
    const v = view({ open: false });
    const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(false);
    await settle();
    cleanup();
    const w = view({});
    const claimed = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    claimed.preventDefault();
    window.dispatchEvent(claimed);
    expect(v.onclose).not.toHaveBeenCalled();
    expect(w.onclose).not.toHaveBeenCalled();
  });
});

describe('PageViewer theme style', () => {
  function stubDocument(frame: HTMLIFrameElement) {
    const doc = document.implementation.createHTMLDocument('framed');
    Object.defineProperty(frame, 'contentDocument', { get: () => doc, configurable: true });
    return doc;
  }

  it('writes the accent into the themed manual after it loads and again after a theme change', async () => {
    document.documentElement.style.setProperty('--fg', '#eeeeee');
    document.documentElement.style.setProperty('--accent', '#123456');
    const v = view({ themed: true });
    const doc = stubDocument(v.frame()!);
    await fireEvent.load(v.frame()!);
    expect(doc.getElementById(HELP_THEME_ID)!.textContent).toContain('--accent: #123456;');

    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      document.documentElement.style.setProperty('--accent', '#abcdef');
      setTheme('sineu');
      flushSync();
      expect(doc.getElementById(HELP_THEME_ID)!.textContent).toContain('#123456');
      vi.advanceTimersToNextFrame();
      expect(doc.getElementById(HELP_THEME_ID)!.textContent).toContain('--accent: #abcdef;');
    } finally {
      vi.useRealTimers();
      setTheme('illetes');
    }
  });

  it('skips the cross-origin news page on load without throwing', async () => {
    document.documentElement.style.setProperty('--fg', '#eeeeee');
    const v = view({ src: NEWS, title: 'News' });
    const getter = vi.fn(() => {
      throw new DOMException('Blocked a frame', 'SecurityError');
    });
    Object.defineProperty(v.frame()!, 'contentDocument', { get: getter, configurable: true });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await fireEvent.load(v.frame()!);
    expect(getter).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});
