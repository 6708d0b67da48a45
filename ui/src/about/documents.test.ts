// Checks of the reading matter shipped with the page: the seven user manuals,
// the version history and the licence agreement.
import { describe, expect, it } from 'vitest';
import { eulaTexts } from './eula';
import { languageCodes, languageNames } from '../i18n';

// The documents as shipped, read as text at test time.
const files = import.meta.glob<string>(['../../public/history.html', '../../public/manual/*.html'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const read = (rel: string) => {
  const text = files[`../../public/${rel}`];
  if (text === undefined) throw new Error(`missing document ${rel}`);
  return text;
};
const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');

// A manual and a licence text for each of the page's languages, named as the page names them.
const LANGS = languageCodes;
const LANG_NAMES = languageNames;
const SECTION_IDS = [
  'overview',
  'interface',
  'modes',
  'setup',
  'console',
  'mcu',
  'desktop',
  'multi',
  'news',
  'feedback',
  'configuration',
  'settings',
  'updates',
  'troubleshooting',
];

// A self-contained document: no script in any form, nothing loaded from
// anywhere, no link that leaves the page.
function expectSelfContained(html: string, doc: Document) {
  expect(
    doc.querySelectorAll('script, link, img, iframe, object, embed, audio, video, source, base, form').length,
  ).toBe(0);
  expect(html).not.toMatch(/<script/i);
  expect(html).not.toMatch(/\son[a-z]+\s*=/i);
  expect(html).not.toMatch(/javascript:/i);
  expect(html).not.toMatch(/@import|url\(/i);
  for (const el of doc.querySelectorAll('[src], [srcset], [action]'))
    throw new Error(`resource attribute on <${el.tagName}>`);
  for (const a of doc.querySelectorAll('[href]')) expect(a.getAttribute('href')).toMatch(/^#[a-z]+$/);
}

describe('user manuals', () => {
  const manuals = LANGS.map((lang) => {
    const html = read(`manual/user_manual_${lang}.html`);
    return { lang, html, doc: parse(html) };
  });

  it.each(manuals)('$lang: language, title, badge and self-containment', ({ lang, html, doc }) => {
    expect(doc.documentElement.getAttribute('lang')).toBe(lang);
    const manualName = doc.title.replace(/^Korvane Zoduraz — /, '');
    expect(manualName).not.toBe(doc.title);
    expect(manualName.length).toBeGreaterThan(0);
    const badge = doc.querySelector('.hero-badge')!;
    expect(badge.textContent.trim()).toBe(`●${manualName} · ${LANG_NAMES[lang]}`);
    expect(doc.querySelector('h1')!.textContent).toBe('Korvane Zoduraz');
    expectSelfContained(html, doc);
  });

  it.each(manuals)('$lang: the fourteen sections in order, in the body and in the navigation', ({ doc }) => {
    const ids = [...doc.querySelectorAll('main h2')].map((h) => h.id);
    expect(ids).toEqual(SECTION_IDS);
    const navLinks = [...doc.querySelectorAll('nav a')].map((a) => a.getAttribute('href'));
    expect(navLinks).toEqual(SECTION_IDS.map((id) => `#${id}`));
    expect(doc.querySelectorAll('nav li.section').length).toBe(5);
    for (const h of doc.querySelectorAll('main h2, nav a')) expect(h.textContent.trim()).not.toBe('');
    // every in-text link points at a section of the page
    for (const a of doc.querySelectorAll('main a')) expect(SECTION_IDS).toContain(a.getAttribute('href')!.slice(1));
  });

  it.each(manuals)('$lang: the components every manual carries', ({ doc }) => {
    const count = (sel: string) => doc.querySelectorAll(sel).length;
    expect({
      menuItems: count('.menu-item'),
      tables: count('main table'),
      tips: count('.tip'),
      warnings: count('.warn'),
      stepLists: count('ol.steps'),
      troubleshootingProblems: doc.getElementById('troubleshooting')!.parentElement!.querySelectorAll('h3').length,
      linksToConfiguration: count('main a[href="#configuration"]'),
      linksToDesktop: count('main a[href="#desktop"]'),
    }).toEqual({
      menuItems: 21,
      tables: 1,
      tips: 3,
      warnings: 2,
      stepLists: 2,
      troubleshootingProblems: 8,
      linksToConfiguration: 1,
      linksToDesktop: 1,
    });
    for (const t of doc.querySelectorAll('.tip')) expect(t.textContent.startsWith('💡 ')).toBe(true);
    for (const w of doc.querySelectorAll('.warn')) expect(w.textContent.startsWith('⚠ ')).toBe(true);
    // the table of connection modes: four modes with their default ports
    const rows = [...doc.querySelectorAll('main table tbody tr')].map((tr) => tr.children[2].textContent.trim());
    expect(rows.slice(0, 3)).toEqual(['80', '9000', '5004']);
    expect(rows.length).toBe(4);
  });

  it('every manual has the same structure as the English one, tag for tag', () => {
    const shape = (doc: Document) =>
      [...doc.querySelectorAll('main *')].map((el) => `${el.tagName}.${el.className}#${el.id}`).join(' ');
    const english = shape(manuals[0].doc);
    for (const m of manuals.slice(1)) expect(shape(m.doc), m.lang).toBe(english);
  });
});

describe('version history', () => {
  const html = read('history.html');
  const doc = parse(html);

  it('is a self-contained English page', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    expect(doc.title).toBe('Version History');
    expectSelfContained(html, doc);
    expect(html).toContain('var(--accent, oklch(0.760 0.177 59))');
  });

  it('lists the releases newest first with their groups', () => {
    const entries = [...doc.querySelectorAll('.entry')].map((e) => ({
      version: e.querySelector('.ver')!.textContent,
      groups: [...e.querySelectorAll('.rel')].map((r) => {
        const list = r.nextElementSibling?.tagName === 'UL' ? r.nextElementSibling : null;
        return list ? `${r.textContent} ${list.querySelectorAll('li').length}` : 'line';
      }),
    }));
    expect(entries).toEqual([
      { version: '35.1016', groups: ['Changed 4', 'Fixed 2'] },
      { version: '35.0924', groups: ['Changed 3'] },
      { version: '35.0918', groups: ['Added 1', 'Changed 1'] },
      { version: '35.0917', groups: ['Added 3', 'Changed 2', 'Fixed 1'] },
      { version: '35.0907', groups: ['Fixed 2'] },
      { version: '35.0904', groups: ['Changed 1'] },
      { version: '35.0826', groups: ['Added 1'] },
      { version: '35.0824', groups: ['Added 1'] },
      { version: '35.0822', groups: ['Added 1'] },
      { version: '35.0624', groups: ['Added 1'] },
      { version: '35.0618', groups: ['line'] },
    ]);
    for (const li of doc.querySelectorAll('li')) expect(li.textContent.trim()).not.toBe('');
  });
});

describe('licence agreement texts', () => {
  const PARAGRAPHS = [2, 2, 2, 2, 1, 3, 2, 3, 1, 3, 3];

  it('has a record for every interface language', () => {
    expect(Object.keys(eulaTexts).sort()).toEqual([...LANGS].sort());
  });

  it.each(LANGS)('%s: intro, eleven numbered sections of fixed length, copyright', (lang) => {
    const t = eulaTexts[lang];
    expect(t.intro.length).toBe(2);
    expect(t.sections.map((s) => s.body.length)).toEqual(PARAGRAPHS);
    t.sections.forEach((s, i) => {
      expect(s.title.startsWith(`${i + 1}. `)).toBe(true);
      expect(s.title).toBe(s.title.toLocaleUpperCase(lang));
      expect(s.title.length).toBeGreaterThan(`${i + 1}. `.length + 2);
    });
    const all = [...t.intro, ...t.sections.flatMap((s) => [s.title, ...s.body]), t.copyright];
    for (const text of all) {
      expect(text.trim()).toBe(text);
      expect(text.length).toBeGreaterThan(0);
      expect(text).not.toMatch(/[<>]/);
    }
    expect(t.copyright).toContain('Ostraval');
  });
});
