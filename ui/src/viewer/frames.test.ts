import { afterEach, describe, expect, it, vi } from 'vitest';
import { frameSandbox, helpThemeCss, isOwnOrigin, reachableDocument, writeHelpTheme, HELP_THEME_ID } from './frames';

// happy-dom does not load framed pages: a frame's document is stubbed.
function frameWith(src: string, doc: Document | (() => never)) {
  const frame = document.createElement('iframe');
  frame.setAttribute('src', src);
  const getter = vi.fn(typeof doc === 'function' ? doc : () => doc);
  Object.defineProperty(frame, 'contentDocument', { get: getter, configurable: true });
  return { frame, getter };
}

afterEach(() => {
  document.documentElement.removeAttribute('style');
});

describe('framed page origins and sandboxes', () => {
  it.each([
    ['/manual/user_manual_nl.html', true],
    ['/history.html', true],
    [`${location.origin}/manual/user_manual_en.html`, true],
    ['https://www.ostraval.ch/news/index.html', false],
    ['//www.ostraval.ch/news/', false],
    [`${location.protocol}//${location.hostname}:1/`, false],
    ['javascript:alert(1)', false],
    ['data:text/html,<p>x</p>', false],
  ])('%s is own origin: %s', (src, own) => {
    expect(isOwnOrigin(src)).toBe(own);
    const tokens = frameSandbox(src).split(' ');
    if (own) {
      expect(tokens).toEqual(['allow-same-origin']);
    } else {
      // scripts and popups only: no own origin, no navigation of the window
      expect(tokens.sort()).toEqual(['allow-popups', 'allow-scripts']);
    }
  });

  it('never touches the document of a cross-origin frame', () => {
    const { frame, getter } = frameWith('https://www.ostraval.ch/news/index.html', () => {
      throw new DOMException('Blocked a frame', 'SecurityError');
    });
    document.documentElement.style.setProperty('--fg', '#eeeeee');
    expect(() => reachableDocument(frame)).not.toThrow();
    expect(reachableDocument(frame)).toBeNull();
    expect(writeHelpTheme(frame, true)).toBe(false);
    expect(getter).not.toHaveBeenCalled();
  });

  it('survives an own-origin frame whose document cannot be read', () => {
    const { frame } = frameWith('/manual/user_manual_en.html', () => {
      throw new DOMException('gone', 'SecurityError');
    });
    document.documentElement.style.setProperty('--fg', '#eeeeee');
    expect(writeHelpTheme(frame, true)).toBe(false);
  });
});

describe('theme style of a framed page', () => {
  it.each([
    {
      name: 'foreground and accent, themed',
      fg: '#e5e5e5',
      accent: 'oklch(0.76 0.177 59)',
      themed: true,
      has: [
        'scrollbar-color: color-mix(in srgb, #e5e5e5 24%, transparent) transparent',
        '::-webkit-scrollbar { width: 10px; height: 10px; }',
        'background: color-mix(in srgb, #e5e5e5 22%, transparent); border-radius: 6px; border: 2px solid transparent',
        '::-webkit-scrollbar-thumb:hover { background: color-mix(in srgb, oklch(0.76 0.177 59) 60%, transparent)',
        '--accent: oklch(0.76 0.177 59);',
        '--accent2: color-mix(in srgb, oklch(0.76 0.177 59) 72%, #000)',
        '--tag-bg: color-mix(in srgb, oklch(0.76 0.177 59) 14%, #1d1e19)',
        '--tag-text: color-mix(in srgb, oklch(0.76 0.177 59) 78%, #f5f5ee)',
      ],
      not: [],
    },
    {
      name: 'not themed: scrollbars only',
      fg: '#111',
      accent: '#e07800',
      themed: false,
      has: ['scrollbar-thumb:hover'],
      not: [':root'],
    },
    {
      name: 'foreground only',
      fg: '#111',
      accent: '',
      themed: true,
      has: ['scrollbar-width: thin'],
      not: [':hover', ':root'],
    },
    {
      name: 'accent only, themed',
      fg: '',
      accent: '#e07800',
      themed: true,
      has: [':root { --accent: #e07800;'],
      not: ['scrollbar'],
    },
    {
      name: 'a value that would close the rule is ignored',
      fg: 'red; } body { display: none',
      accent: '',
      themed: true,
      has: [],
      not: ['body', 'scrollbar'],
    },
  ])('$name', ({ fg, accent, themed, has, not }) => {
    const css = helpThemeCss(fg, accent, themed);
    for (const s of has) expect(css).toContain(s);
    for (const s of not) expect(css).not.toContain(s);
  });

  it('writes nothing when neither the foreground nor a themed accent is set', () => {
    expect(helpThemeCss('', '', true)).toBe('');
    expect(helpThemeCss('', '#e07800', false)).toBe('');
    const doc = document.implementation.createHTMLDocument('manual');
    const { frame } = frameWith('/manual/user_manual_en.html', doc);
    expect(writeHelpTheme(frame, false)).toBe(false);
    expect(doc.getElementById(HELP_THEME_ID)).toBeNull();
  });

  it('creates its style element once and replaces its text afterwards', () => {
    const doc = document.implementation.createHTMLDocument('manual');
    const { frame } = frameWith('/manual/user_manual_en.html', doc);
    document.documentElement.style.setProperty('--fg', '#eeeeee');
    document.documentElement.style.setProperty('--accent', '#112233');
    expect(writeHelpTheme(frame, true)).toBe(true);
    document.documentElement.style.setProperty('--accent', '#445566');
    expect(writeHelpTheme(frame, true)).toBe(true);
    const styles = doc.head.querySelectorAll(`style#${HELP_THEME_ID}`);
    expect(styles.length).toBe(1);
    expect(styles[0].textContent).toContain('--accent: #445566;');
    expect(styles[0].textContent).not.toContain('#112233');
  });
});
