import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('./lib/bridge', () => ({ invoke: bridge.invoke, listen: vi.fn(), transformCallback: vi.fn() }));
vi.mock('./plugins', async () => {
  const surfaces = await import('./components/fixtures/fakeSurfaces.svelte');
  const FakePage = (await import('./components/fixtures/FakePage.svelte')).default;
  const news = { open: false };
  return { ...surfaces, ZodurazPage: FakePage, newsState: news, openNews: () => (news.open = true) };
});

import AppBar from './AppBar.svelte';
import CoresPage from './CoresPage.svelte';
import Splash from './components/Splash.svelte';
import { zodurazList } from './components/fixtures/fakeSurfaces.svelte';
import { aboutDialog, manualDialog, feedbackDialog, configDialog } from './stores/dialogs.svelte';
import { languageCodes, languageNames, setLanguage } from './i18n';
import { setTheme, setMode } from './themes';
import * as plugins from './plugins';

beforeEach(() => {
  bridge.invoke.mockReset();
  bridge.invoke.mockResolvedValue(null);
  setLanguage('en');
  setTheme('illetes');
  setMode('dark');
  for (const d of [aboutDialog, manualDialog, feedbackDialog, configDialog]) d.open = false;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function bar() {
  const r = render(AppBar);
  const q = (id: string) => r.getByTestId(id);
  const expanded = () =>
    ['theme-trigger', 'lang-trigger', 'menu-trigger'].map((id) => q(id).getAttribute('aria-expanded'));
  return { ...r, q, expanded };
}

describe('top bar', () => {
  it('opens one list at a time from the triggers', async () => {
    const b = bar();
    await fireEvent.click(b.q('theme-trigger'));
    expect(b.expanded()).toEqual(['true', 'false', 'false']);
    await fireEvent.click(b.q('lang-trigger'));
    expect(b.expanded()).toEqual(['false', 'true', 'false']);
    expect(b.queryByTestId('theme-list')).toBeNull();
    await fireEvent.click(b.q('lang-trigger'));
    expect(b.expanded()).toEqual(['false', 'false', 'false']);
  });

  it('closes its lists on a press outside the bar only, and not on Escape', async () => {
    const b = bar();
    const below = document.createElement('div');
    document.body.append(below);
    await fireEvent.click(b.q('menu-trigger'));
    await fireEvent.mouseDown(b.container.querySelector('.logo')!);
    await fireEvent.mouseDown(b.container.querySelector('.title')!);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(b.expanded()[2]).toBe('true');
    await fireEvent.mouseDown(below);
    expect(b.expanded()[2]).toBe('false');
    below.remove();
  });

  it('has the five menu entries in order, the separator before Configuration', async () => {
    const b = bar();
    await fireEvent.click(b.q('menu-trigger'));
    const items = [...b.q('main-menu').children].map((li) =>
      li.getAttribute('role') === 'separator' ? '—' : li.querySelector('[role=menuitem]')!.textContent.trim(),
    );
    expect(items).toEqual(['About', 'News', 'User Manual', 'Feedback', '—', 'Configuration']);
  });

  it.each([
    ['about', () => aboutDialog.open],
    ['news', () => (plugins.newsState as { open: boolean }).open],
    ['manual', () => manualDialog.open],
    ['feedback', () => feedbackDialog.open],
    ['config', () => configDialog.open],
  ])('the %s entry opens its dialog, leaves focus on the trigger and closes the menu', async (id, isOpen) => {
    const b = bar();
    await fireEvent.click(b.q('menu-trigger'));
    await fireEvent.click(b.container.querySelector(`[data-menu=${id}]`)!);
    expect(isOpen()).toBe(true);
    expect(document.activeElement).toBe(b.q('menu-trigger'));
    expect(b.queryByTestId('main-menu')).toBeNull();
  });

  it('marks exactly the current theme and language as selected', async () => {
    setTheme('deia');
    const b = bar();
    await fireEvent.click(b.q('theme-trigger'));
    const themes = [...b.q('theme-list').querySelectorAll('[role=option]')];
    expect(themes.map((o) => o.textContent.trim())[0]).toBe('Alaro');
    expect(themes.map((o) => o.textContent.trim())[16]).toBe('Valdemossa');
    expect(
      themes.filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.getAttribute('data-theme-id')),
    ).toEqual(['deia']);
    await fireEvent.click(b.q('lang-trigger'));
    const langs = [...b.q('lang-list').querySelectorAll('[role=option]')];
    expect(langs.map((o) => o.textContent.trim())).toEqual(languageCodes.map((c) => languageNames[c]));
    expect(langs.filter((o) => o.getAttribute('aria-selected') === 'true')).toHaveLength(1);
  });

  it('choosing a theme applies it, closes the list and saves the preferences 400 ms later', async () => {
    vi.useFakeTimers();
    const b = bar();
    await fireEvent.click(b.q('theme-trigger'));
    await fireEvent.click(b.container.querySelector('[data-theme-id=fornalutx]')!);
    expect(document.documentElement.getAttribute('data-theme')).toBe('fornalutx');
    expect(localStorage.getItem('kvz.theme')).toBe('fornalutx');
    expect(b.queryByTestId('theme-list')).toBeNull();
    expect(b.q('theme-trigger').textContent).toContain('Fornalutx');
    await vi.advanceTimersByTimeAsync(400);
    expect(bridge.invoke).toHaveBeenCalledWith('save_settings', {
      settings: expect.objectContaining({ theme: 'fornalutx', mode: 'dark', lang: 'en' }),
    });
  });

  it('the light/dark button flips the mode and its icon and closes every list', async () => {
    const b = bar();
    await fireEvent.click(b.q('lang-trigger'));
    expect(b.q('mode-toggle').getAttribute('data-mode-icon')).toBe('moon');
    await fireEvent.click(b.q('mode-toggle'));
    expect(document.documentElement.getAttribute('data-mode')).toBe('light');
    expect(b.q('mode-toggle').getAttribute('data-mode-icon')).toBe('sun');
    expect(b.expanded()).toEqual(['false', 'false', 'false']);
  });

  it('after choosing Deutsch every keyed text is German at once, theme names unchanged', async () => {
    const b = bar();
    await fireEvent.click(b.q('lang-trigger'));
    await fireEvent.click(b.container.querySelector('[data-lang=de]')!);
    expect(b.q('lang-trigger').textContent).toContain('Deutsch');
    expect(b.q('lang-trigger').getAttribute('title')).toBe('Sprache');
    expect(b.q('mode-toggle').getAttribute('aria-label')).toBe('Hell/Dunkel umschalten');
    expect(document.documentElement.lang).toBe('de');
    await fireEvent.click(b.q('menu-trigger'));
    expect(b.q('main-menu').textContent).toContain('Konfiguration');
    expect(b.q('theme-trigger').textContent).toContain('Illetes');
  });
});

describe('surface tabs', () => {
  beforeEach(() => {
    zodurazList.list = [
      { id: 'desktop-1', label: 'Desktop' },
      { id: 'dhd-a', label: 'Studio 2' },
    ];
  });
  const tabs = (c: HTMLElement) =>
    [...c.querySelectorAll('.core-tab')].map(
      (t) => `${t.textContent.trim()}${t.classList.contains('active') ? '*' : ''}`,
    );
  const page = (c: HTMLElement) => [...c.querySelectorAll('.fake-page')].map((p) => p.getAttribute('data-core-id'));

  it('starts on the first tab and shows only its page', () => {
    const { container } = render(CoresPage);
    expect(tabs(container)).toEqual(['Desktop*', 'Studio 2']);
    expect(page(container)).toEqual(['desktop-1']);
  });

  it('selecting, adding and removing keep one valid selection', async () => {
    const { container } = render(CoresPage);
    await fireEvent.click(container.querySelectorAll('.core-tab')[1]);
    expect(page(container)).toEqual(['dhd-a']);
    await fireEvent.click(container.querySelector('.add-tab')!);
    expect(tabs(container)).toEqual(['Desktop', 'Studio 2', 'DHD Zoduraz*']);
    await fireEvent.click(container.querySelector('.remove-tab')!);
    expect(tabs(container)).toEqual(['Desktop*', 'Studio 2']);
    await fireEvent.click(container.querySelector('.remove-tab')!);
    expect(tabs(container)).toEqual(['Studio 2*']);
    expect(container.querySelector('.remove-tab')).toBeNull();
    expect(container.querySelector('.add-tab')?.getAttribute('title')).toBe('Add core');
  });

  it('at the bound "+" looks disabled with the notice as its tooltip, in the current language, and adds nothing', async () => {
    const { container } = render(CoresPage);
    const add = () => container.querySelector('.add-tab')!;
    await fireEvent.click(add());
    await fireEvent.click(add());
    expect(zodurazList.list).toHaveLength(plugins.MAX_SURFACES);
    expect(add().getAttribute('aria-disabled')).toBe('true');
    expect(add().getAttribute('title')).toBe(
      `No more surfaces can be added: there can be at most ${plugins.MAX_SURFACES}. Remove one to add another.`,
    );
    await fireEvent.click(add());
    expect(zodurazList.list).toHaveLength(plugins.MAX_SURFACES);
    setLanguage('de');
    flushSync();
    expect(add().getAttribute('title')).toBe(
      `Es können keine weiteren Oberflächen hinzugefügt werden: Es sind höchstens ${plugins.MAX_SURFACES} möglich. Entfernen Sie eine, um eine neue hinzuzufügen.`,
    );
    // One removed: "+" is active again.
    await fireEvent.click(container.querySelector('.remove-tab')!);
    expect(add().hasAttribute('aria-disabled')).toBe(false);
    expect(add().getAttribute('title')).toBe('Add core');
  });

  it('nudges the layout 50 ms after the selection changes', async () => {
    vi.useFakeTimers();
    const resized = vi.fn();
    window.addEventListener('resize', resized);
    const { container } = render(CoresPage);
    await vi.advanceTimersByTimeAsync(50);
    expect(resized).toHaveBeenCalledTimes(1);
    await fireEvent.click(container.querySelectorAll('.core-tab')[1]);
    await vi.advanceTimersByTimeAsync(49);
    expect(resized).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(resized).toHaveBeenCalledTimes(2);
    window.removeEventListener('resize', resized);
  });
});

describe('start screen', () => {
  it('fills min(100, progress) percent of a track as wide as the logo', () => {
    let observed: (() => void) | undefined;
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(cb: () => void) {
          observed = cb;
        }
        observe() {}
        disconnect() {}
      },
    );
    let width = 0;
    const spy = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(() => ({ width }) as DOMRect);
    const r = render(Splash, { props: { progress: 150 } });
    const track = r.container.querySelector<HTMLElement>('.progtrack')!;
    const fill = r.container.querySelector<HTMLElement>('.progfill')!;
    expect(fill.style.width).toBe('100%');
    expect(track.style.width).toBe('0px');
    width = 132; // the logo is laid out later
    observed!();
    flushSync();
    expect(track.style.width).toBe('132px');
    void r.rerender({ progress: 0 });
    flushSync();
    expect(fill.style.width).toBe('0%');
    expect([...r.container.querySelectorAll('.product, .tag')].map((e) => e.textContent)).toEqual([
      'Zoduraz',
      'Virtual Zoduraz',
    ]);
    spy.mockRestore();
    vi.unstubAllGlobals();
  });
});
