import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';

vi.mock('../lib/bridge', () => ({
  invoke: (cmd: string) => Promise.resolve(cmd === 'machine_serial' ? 'SURF0123456789ABCDEF01234567' : __APP_VERSION__),
}));

import Harness from './AboutChain.harness.svelte';
import { closeAbout } from '../stores/dialogs.svelte';
import { setLanguage } from '../i18n';
import { eulaTexts } from './eula';
import { creditEntries } from './credits';
import { transitionsDone as settle } from '../testAnimations';
import { APP_VERSION } from './maker';

const escape = () => {
  const e = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true });
  window.dispatchEvent(e);
  flushSync();
  return e;
};

beforeEach(() => {
  closeAbout();
  setLanguage('en');
});
afterEach(async () => {
  closeAbout();
  await settle();
  cleanup();
  setLanguage('en');
});

async function start() {
  const r = render(Harness);
  const drawer = (id: string) => r.queryByTestId(id);
  const trigger = r.getByTestId('trigger');
  trigger.focus();
  await fireEvent.click(trigger);
  await settle();
  return { ...r, drawer, trigger };
}

describe('the About chain', () => {
  it('version opens the history in place of About; Escape brings About back, a second Escape closes it and focus returns', async () => {
    const c = await start();
    const about = c.drawer('about-drawer')!;
    expect(about.getAttribute('aria-label')).toBe('About Korvane Zoduraz');
    expect(c.getByTestId('about-version').textContent).toBe(APP_VERSION);
    expect(c.getByTestId('about-serial').textContent).toBe('SURF-0123-4567-89AB-CDEF-0123-4567');
    expect(about.contains(document.activeElement)).toBe(true);

    await fireEvent.click(c.getByTestId('about-version'));
    await settle();
    await vi.waitFor(() => expect(c.drawer('about-drawer')).toBeNull()); // the outro may run late on a busy machine
    const history = c.drawer('history-drawer')!;
    const frame = history.querySelector('iframe')!;
    expect([frame.getAttribute('src'), frame.getAttribute('title'), frame.classList.contains('frame')]).toEqual([
      '/history.html',
      'Version History',
      true,
    ]);
    expect(history.querySelector('h2')!.textContent).toBe('Version History');
    expect(c.container.querySelector('.overlay')!.getAttribute('aria-label')).toBe('Close history');

    expect(escape().defaultPrevented).toBe(true);
    await settle();
    await vi.waitFor(() => expect(c.drawer('history-drawer')).toBeNull()); // the outro may run late on a busy machine
    expect(c.drawer('about-drawer')).not.toBeNull();

    escape();
    await settle();
    await vi.waitFor(() => expect(c.drawer('about-drawer')).toBeNull()); // the outro may run late on a busy machine
    expect(document.activeElement).toBe(c.trigger);
  });

  it.each([
    ['about-credits', 'credits-drawer', 'Third-Party Licenses'],
    ['about-eula', 'eula-drawer', 'EULA'],
  ])('%s opens %s in place of About and its close button returns to About', async (button, id, heading) => {
    const c = await start();
    await fireEvent.click(c.getByTestId(button));
    await settle();
    await vi.waitFor(() => expect(c.drawer('about-drawer')).toBeNull()); // the outro may run late on a busy machine
    const d = c.drawer(id)!;
    expect(d.querySelector('h2')!.textContent).toBe(heading);
    await fireEvent.click(d.querySelector('button.x')!);
    await settle();
    await vi.waitFor(() => expect(c.drawer(id)).toBeNull()); // the outro may run late on a busy machine
    expect(c.drawer('about-drawer')).not.toBeNull();
  });

  it('stacks each drawer at its own level', async () => {
    const c = await start();
    const levels = (id: string) => {
      const panel = c.drawer(id)!;
      return [(panel.previousElementSibling as HTMLElement).style.zIndex, panel.style.zIndex];
    };
    expect(levels('about-drawer')).toEqual(['200', '201']);
    for (const [button, id, expected] of [
      ['about-version', 'history-drawer', ['202', '203']],
      ['about-credits', 'credits-drawer', ['204', '205']],
      ['about-eula', 'eula-drawer', ['210', '211']],
    ] as const) {
      await fireEvent.click(c.getByTestId(button));
      await settle();
      expect(levels(id)).toEqual(expected);
      escape();
      await settle();
    }
  });
});

describe('the licence drawer', () => {
  it('shows the current language when opened and follows a change at once', async () => {
    setLanguage('fr');
    const c = await start();
    await fireEvent.click(c.getByTestId('about-eula'));
    await settle();
    const d = c.drawer('eula-drawer')!;
    const read = () => ({
      intro: [...d.querySelectorAll('p.intro')].map((p) => p.textContent),
      titles: [...d.querySelectorAll('section.entry h3')].map((h) => h.textContent),
      bodies: [...d.querySelectorAll('section.entry')].map((s) => s.querySelectorAll('p.body').length),
      copyright: d.querySelector('p.copyright')!.textContent,
    });
    const expected = (lang: 'fr' | 'nl') => ({
      intro: eulaTexts[lang].intro,
      titles: eulaTexts[lang].sections.map((s) => s.title),
      bodies: [2, 2, 2, 2, 1, 3, 2, 3, 1, 3, 3],
      copyright: eulaTexts[lang].copyright,
    });
    expect(read()).toEqual(expected('fr'));
    setLanguage('nl');
    flushSync();
    expect(read()).toEqual(expected('nl'));
    expect(d.getAttribute('aria-label')).toBe('EULA');
  });
});

describe('the credits drawer', () => {
  it('lists every shipped component with its licence badge', async () => {
    const c = await start();
    await fireEvent.click(c.getByTestId('about-credits'));
    await settle();
    const d = c.drawer('credits-drawer')!;
    const shown = [...d.querySelectorAll('section.entry')].map((s) => [
      s.querySelector('.name')!.textContent,
      s.querySelector('.badge')!.textContent,
    ]);
    expect(shown).toEqual(creditEntries.map((e) => [e.name, e.badge]));
    expect(Object.fromEntries(shown)).toMatchObject({
      Inter: 'SIL OFL 1.1',
      WebKitGTK: 'LGPL 2.1+',
      'GTK 3': 'LGPL 2.1+',
      OpenSSL: 'Apache 2.0',
      'Boost C++ Libraries': 'BSL 1.0',
      Svelte: 'MIT',
      'Tailwind CSS': 'MIT',
    });
    expect(d.querySelector('pre.lic')!.textContent).toContain('Boost Software License - Version 1.0');
    expect(d.querySelector('p.rest')).not.toBeNull();
  });
});

describe('the history drawer', () => {
  it('hands the theme accent to the history page on load and on the next frame after a theme change', async () => {
    const { default: HistoryDrawer } = await import('./HistoryDrawer.svelte');
    const { setTheme } = await import('../themes');
    document.documentElement.style.setProperty('--accent', '#123456');
    const r = render(HistoryDrawer, { props: { open: true } });
    const frame = r.container.querySelector('iframe')!;
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    const doc = document.implementation.createHTMLDocument('Version History');
    Object.defineProperty(frame, 'contentDocument', { get: () => doc, configurable: true });
    await fireEvent.load(frame);
    expect(doc.documentElement.style.getPropertyValue('--accent')).toBe('#123456');

    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      document.documentElement.style.setProperty('--accent', '#abcdef');
      setTheme('soller');
      flushSync();
      expect(doc.documentElement.style.getPropertyValue('--accent')).toBe('#123456');
      vi.advanceTimersToNextFrame();
      expect(doc.documentElement.style.getPropertyValue('--accent')).toBe('#abcdef');
    } finally {
      vi.useRealTimers();
      setTheme('illetes');
      document.documentElement.removeAttribute('style');
    }
  });
});
