import { describe, expect, it, vi } from 'vitest';
import {
  generatePaletteTs,
  generateThemesCss,
  parseOklch,
  readOutputs,
  SHADES,
  RAMPS,
} from '../../scripts/gen-themes.mjs';
import { themeIds, themeSwatches } from './palette';

const { css, palette: paletteSource } = readOutputs();

function blocks(text: string): Map<string, [string, string][]> {
  const out = new Map<string, [string, string][]>();
  for (const m of text.matchAll(/\[data-theme='([a-z]+)'\]\s*\{([^}]*)\}/g)) {
    const props = m[2]
      .split(';')
      .map((p) => p.trim())
      .filter(Boolean)
      .map((p) => {
        const i = p.indexOf(':');
        return [p.slice(0, i).trim(), p.slice(i + 1).trim()] as [string, string];
      });
    out.set(m[1], props);
  }
  return out;
}

const themeBlocks = blocks(css);

const FIXED: Record<string, string> = {
  '--spacing': '.25rem',
  '--text-scaling': '1.067',
  '--radius-base': '.375rem',
  '--radius-container': '.5rem',
  '--default-border-width': '1px',
  '--default-divide-width': '1px',
  '--default-ring-width': '1px',
  '--base-font-size': 'inherit',
  '--base-line-height': 'inherit',
  '--base-font-weight': 'normal',
  '--base-font-style': 'normal',
  '--base-letter-spacing': '0em',
  '--heading-letter-spacing': '0em',
  '--heading-font-color': 'var(--color-surface-900)',
  '--heading-font-style': 'normal',
  '--anchor-font-family': 'inherit',
  '--anchor-font-size': 'inherit',
  '--anchor-line-height': 'inherit',
  '--anchor-font-style': 'inherit',
  '--anchor-letter-spacing': 'inherit',
  '--anchor-text-decoration': 'none',
  '--anchor-text-decoration-active': 'none',
  '--anchor-text-decoration-focus': 'none',
  '--anchor-text-decoration-hover': 'underline',
};
const PER_THEME = [
  '--base-font-color',
  '--base-font-color-dark',
  '--base-font-family',
  '--heading-font-color-dark',
  '--heading-font-family',
  '--heading-font-weight',
  '--anchor-font-color',
  '--anchor-font-color-dark',
  '--anchor-font-weight',
  '--body-background-color',
  '--body-background-color-dark',
];
const RAMP_PROPS = RAMPS.flatMap((r) => [
  ...SHADES.map((s) => `--color-${r}-${s}`),
  `--color-${r}-contrast-dark`,
  `--color-${r}-contrast-light`,
  ...SHADES.map((s) => `--color-${r}-contrast-${s}`),
]);

const SURFACE_500: Record<string, string> = {
  alaro: 'oklch(49.5% .078 260)',
  alcudia: 'oklch(44% .055 258)',
  andratx: 'oklch(57.7% .028 255)',
  banyalbufar: 'oklch(57.7% .028 255)',
  bedinat: 'oklch(50% .045 265)',
  cabrera: 'oklch(55.2% .016 285.938)',
  capdepera: 'oklch(55.4% .046 257)',
  deia: 'oklch(52.7% .019 260)',
  dragonera: 'oklch(55.4% .046 257.417)',
  formentor: 'oklch(55.4% .046 257.417)',
  fornalutx: 'oklch(49.5% .052 268)',
  illetes: 'oklch(57.3% .015 98)',
  manacor: 'oklch(58.6% .02 88)',
  palmanova: 'oklch(55.5% .022 264)',
  sineu: 'oklch(57.7% .028 255)',
  soller: 'oklch(55.6% 0 0)',
  valdemossa: 'oklch(53.5% .013 58.071)',
};

describe('generated theme files', () => {
  it('are what the generator writes', () => {
    expect(css).toBe(generateThemesCss());
    expect(paletteSource).toBe(generatePaletteTs());
  });
});

describe('theme blocks', () => {
  it('has the seventeen themes in menu order', () => {
    expect([...themeBlocks.keys()]).toEqual([...themeIds]);
    expect(themeIds[0]).toBe('alaro');
    expect(themeIds[16]).toBe('valdemossa');
  });

  it('every block defines the same 203 properties in the same order', () => {
    const first = themeBlocks.get('alaro')!.map(([k]) => k);
    expect(first).toHaveLength(203);
    expect(new Set(first).size).toBe(203);
    expect([...first].sort()).toEqual([...Object.keys(FIXED), ...PER_THEME, ...RAMP_PROPS].sort());
    for (const [id, props] of themeBlocks)
      expect(
        props.map(([k]) => k),
        id,
      ).toEqual(first);
  });

  it.each([...themeIds])('%s keeps the fixed values, its swatch and its surface tone', (id) => {
    const props = Object.fromEntries(themeBlocks.get(id)!);
    for (const [k, v] of Object.entries(FIXED)) expect(props[k], k).toBe(v);
    for (const k of PER_THEME) expect(props[k], k).toBeTruthy();
    expect(props['--color-primary-500']).toBe(themeSwatches[id]);
    expect(parseOklch(props['--color-surface-500'])).toEqual(parseOklch(SURFACE_500[id]));
  });

  it.each([...themeIds])('%s: every ramp darkens shade by shade and switches its text colour once', (id) => {
    const props = Object.fromEntries(themeBlocks.get(id)!);
    for (const r of RAMPS) {
      const l = SHADES.map((s) => parseOklch(props[`--color-${r}-${s}`])[0]);
      for (let i = 1; i < l.length; i++) expect(l[i], `${r}-${SHADES[i]}`).toBeLessThanOrEqual(l[i - 1]);
      expect(l[0]).toBeGreaterThanOrEqual(95.5);
      expect(l[0]).toBeLessThanOrEqual(99);
      expect(l[l.length - 1]).toBeGreaterThanOrEqual(6.5);
      expect(l[l.length - 1]).toBeLessThanOrEqual(31);

      expect(props[`--color-${r}-contrast-light`]).toBe('oklch(99% 0 0)');
      const dark = parseOklch(props[`--color-${r}-contrast-dark`]);
      expect(dark[0]).toBeGreaterThanOrEqual(8);
      expect(dark[0]).toBeLessThanOrEqual(10);

      const sides = SHADES.map((s) => props[`--color-${r}-contrast-${s}`]);
      const firstLight = sides.indexOf(`var(--color-${r}-contrast-light)`);
      expect([400, 500, 600, 700]).toContain(SHADES[firstLight]);
      expect(sides.slice(0, firstLight).every((v) => v === `var(--color-${r}-contrast-dark)`)).toBe(true);
      expect(sides.slice(firstLight).every((v) => v === `var(--color-${r}-contrast-light)`)).toBe(true);
    }
  });

  it('illetes carries its given ramps', () => {
    const props = Object.fromEntries(themeBlocks.get('illetes')!);
    const primary = [
      'oklch(97.8% .022 73)',
      'oklch(95.2% .055 71)',
      'oklch(91.2% .1 68)',
      'oklch(86.6% .14 64)',
      'oklch(81.8% .165 61)',
      'oklch(0.760 0.177 59)',
      'oklch(68% .175 55)',
      'oklch(57% .162 50)',
      'oklch(45% .14 45)',
      'oklch(32.5% .105 40)',
      'oklch(22.5% .072 38)',
    ];
    const surface = [
      'oklch(99% .006 90)',
      'oklch(95.8% .01 92)',
      'oklch(88.3% .013 93)',
      'oklch(80.8% .016 95)',
      'oklch(77.8% .017 97)',
      'oklch(57.3% .015 98)',
      'oklch(49% .013 100)',
      'oklch(40.4% .012 100)',
      'oklch(30.5% .01 100)',
      'oklch(21.5% .008 100)',
      'oklch(13.4% .005 100)',
    ];
    expect(SHADES.map((s) => props[`--color-primary-${s}`])).toEqual(primary);
    expect(SHADES.map((s) => props[`--color-surface-${s}`])).toEqual(surface);
    expect(props['--color-primary-contrast-dark']).toBe('oklch(10% .04 59)');
    expect(props['--color-surface-contrast-dark']).toBe('oklch(10% .008 100)');
    expect(props['--color-primary-contrast-500']).toBe('var(--color-primary-contrast-dark)');
    expect(props['--color-primary-contrast-600']).toBe('var(--color-primary-contrast-light)');
    expect(props['--color-surface-contrast-400']).toBe('var(--color-surface-contrast-dark)');
    expect(props['--color-surface-contrast-500']).toBe('var(--color-surface-contrast-light)');
  });
});

describe('theme state', () => {
  async function fresh(theme?: string, mode?: string) {
    vi.resetModules();
    localStorage.clear();
    if (theme !== undefined) localStorage.setItem('kvz.theme', theme);
    if (mode !== undefined) localStorage.setItem('kvz.mode', mode);
    document.documentElement.setAttribute('data-theme', theme ?? 'illetes');
    document.documentElement.setAttribute('data-mode', 'dark');
    return import('./index');
  }
  const attrs = () => [
    document.documentElement.getAttribute('data-theme'),
    document.documentElement.getAttribute('data-mode'),
  ];

  it.each([
    [undefined, undefined, 'illetes', 'dark'],
    ['deia', 'light', 'deia', 'light'],
    ['deia', 'Light', 'deia', 'dark'],
    ['nowhere', 'light', 'illetes', 'light'],
    ['', '', 'illetes', 'dark'],
  ])('restoreTheme with %s/%s gives %s/%s', async (theme, mode, wantTheme, wantMode) => {
    const t = await fresh(theme, mode);
    t.restoreTheme();
    expect([t.themeState.id, t.themeState.mode]).toEqual([wantTheme, wantMode]);
    expect(attrs()).toEqual([wantTheme, wantMode]);
    expect(localStorage.getItem('kvz.theme')).toBe(theme ?? null); // restoring writes nothing
  });

  it('setTheme ignores an unknown id entirely', async () => {
    const t = await fresh('sineu');
    t.restoreTheme();
    t.setTheme('Sineu');
    t.setTheme('nowhere');
    expect([t.themeState.id, localStorage.getItem('kvz.theme'), attrs()[0]]).toEqual(['sineu', 'sineu', 'sineu']);
  });

  it('toggleMode twice returns to the start and rewrites both keys each time', async () => {
    const t = await fresh();
    const set = vi.spyOn(localStorage, 'setItem');
    t.toggleMode();
    expect(attrs()).toEqual(['illetes', 'light']);
    t.toggleMode();
    expect(attrs()).toEqual(['illetes', 'dark']);
    expect(set.mock.calls).toEqual([
      ['kvz.theme', 'illetes'],
      ['kvz.mode', 'light'],
      ['kvz.theme', 'illetes'],
      ['kvz.mode', 'dark'],
    ]);
    set.mockRestore();
  });

  it('keeps working when storage fails', async () => {
    const t = await fresh();
    const set = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    t.setTheme('soller');
    expect(set).toHaveBeenCalled();
    expect(attrs()).toEqual(['soller', 'dark']);
    set.mockRestore();
  });

  it('labels are the id with a capital', async () => {
    const t = await fresh();
    expect(['banyalbufar', 'deia', 'soller'].map(t.themeLabel)).toEqual(['Banyalbufar', 'Deia', 'Soller']);
  });
});
