#!/usr/bin/env node
// Generates the seventeen theme blocks of the style sheet
// (src/themes/themes.css) and the theme list of the page
// (src/themes/palette.ts).
//
// "illetes" is the reference theme: its primary and surface ramps are given
// shade by shade. Every other ramp is derived from a middle colour (shade
// 500): its hue stays, its chroma follows the reference ramp's chroma profile
// and its lightness the reference ramp's lightness curve, stretched so that
// shade 500 is the given colour.
//
//   node scripts/gen-themes.mjs          write both files
//   node scripts/gen-themes.mjs --check  exit 1 when they are out of date

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
export const RAMPS = ['primary', 'secondary', 'tertiary', 'success', 'warning', 'error', 'surface'];

// id, swatch (= primary 500), surface shade 500 [L %, C, H], heading weight
export const THEMES = [
  ['alaro', 'oklch(0.735 0.100 65)', [49.5, 0.078, 260], 600],
  ['alcudia', 'oklch(0.744 0.163 172)', [44, 0.055, 258], 700],
  ['andratx', 'oklch(0.530 0.258 274)', [57.7, 0.028, 255], 700],
  ['banyalbufar', 'oklch(0.650 0.195 255)', [57.7, 0.028, 255], 700],
  ['bedinat', 'oklch(0.59 0.20 231)', [50, 0.045, 265], 700],
  ['cabrera', 'oklch(0.715 0.143 215.221)', [55.2, 0.016, 285.938], 600],
  ['capdepera', 'oklch(0.623 0.214 259)', [55.4, 0.046, 257], 700],
  ['deia', 'oklch(0.618 0.191 281)', [52.7, 0.019, 260], 600],
  ['dragonera', 'oklch(0.656 0.241 354.308)', [55.4, 0.046, 257.417], 800],
  ['formentor', 'oklch(0.554 0.046 257.417)', [55.4, 0.046, 257.417], 600],
  ['fornalutx', 'oklch(0.585 0.270 27)', [49.5, 0.052, 268], 800],
  ['illetes', 'oklch(0.760 0.177 59)', [57.3, 0.015, 98], 700],
  ['manacor', 'oklch(0.622 0.086 153)', [58.6, 0.02, 88], 600],
  ['palmanova', 'oklch(0.610 0.240 262)', [55.5, 0.022, 264], 700],
  ['sineu', 'oklch(0.520 0.230 272)', [57.7, 0.028, 255], 700],
  ['soller', 'oklch(0.585 0.233 277.117)', [55.6, 0, 0], 700],
  ['valdemossa', 'oklch(0.553 0.013 58.071)', [53.5, 0.013, 58.071], 600],
];

// The reference theme's given ramps, [L %, C, H] per shade.
const ILLETES_PRIMARY = [
  [97.8, 0.022, 73],
  [95.2, 0.055, 71],
  [91.2, 0.1, 68],
  [86.6, 0.14, 64],
  [81.8, 0.165, 61],
  [76, 0.177, 59],
  [68, 0.175, 55],
  [57, 0.162, 50],
  [45, 0.14, 45],
  [32.5, 0.105, 40],
  [22.5, 0.072, 38],
];
const ILLETES_SURFACE = [
  [99, 0.006, 90],
  [95.8, 0.01, 92],
  [88.3, 0.013, 93],
  [80.8, 0.016, 95],
  [77.8, 0.017, 97],
  [57.3, 0.015, 98],
  [49, 0.013, 100],
  [40.4, 0.012, 100],
  [30.5, 0.01, 100],
  [21.5, 0.008, 100],
  [13.4, 0.005, 100],
];
const ILLETES_CONTRAST = { primary: [10, 0.04, 59], surface: [10, 0.008, 100] };

// Status ramps are the same in every theme: middle colour [L %, C, H].
const STATUS = { success: [70, 0.17, 150], warning: [80, 0.16, 85], error: [60, 0.21, 27] };

const IDX500 = SHADES.indexOf(500);

function trim(n, digits) {
  return n.toFixed(digits).replace(/\.?0+$/, '') || '0';
}
function fmtChroma(c) {
  const t = trim(c, 3);
  return t.startsWith('0.') ? t.slice(1) : t;
}
export function oklch([l, c, h]) {
  return `oklch(${trim(l, 1)}% ${fmtChroma(c)} ${c === 0 ? 0 : trim(h, 3)})`;
}

/** Parses "oklch(0.735 0.100 65)" or "oklch(49.5% .078 260)" into [L %, C, H]. */
export function parseOklch(text) {
  const m = /^oklch\(\s*([\d.]+)(%?)\s+([\d.]+)\s+([\d.]+)\s*\)$/.exec(text);
  if (!m) throw new Error(`not an oklch colour: ${text}`);
  const l = Number(m[1]) * (m[2] ? 1 : 100);
  return [l, Number(m[3]), Number(m[4])];
}

/** A ramp whose shade 500 is `mid`, shaped like the reference ramp `ref`. */
function deriveRamp(mid, ref) {
  const [l5, c5, h] = mid;
  const [r50, r500, r950] = [ref[0][0], ref[IDX500][0], ref[ref.length - 1][0]];
  const top = r50;
  const bottom = (r950 * l5) / r500;
  const rc500 = ref[IDX500][1];
  return ref.map(([rl, rc], i) => {
    let l;
    if (i < IDX500) l = l5 + ((rl - r500) / (r50 - r500)) * (top - l5);
    else if (i > IDX500) l = bottom + ((rl - r950) / (r500 - r950)) * (l5 - bottom);
    else l = l5;
    return [Number(l.toFixed(1)), Number(((c5 * rc) / rc500).toFixed(3)), h];
  });
}

function contrastDark(mid, ref, given) {
  return [given[0], Number(((mid[1] * given[1]) / ref[IDX500][1]).toFixed(3)), mid[2]];
}

/** First shade from 400 to 700 dark enough for light text; 700 at the latest. */
function switchShade(ramp) {
  for (const s of [400, 500, 600]) if (ramp[SHADES.indexOf(s)][0] < 70) return s;
  return 700;
}

function rampProps(name, shades, texts, dark) {
  const props = [];
  SHADES.forEach((s, i) => props.push([`--color-${name}-${s}`, texts[i] ?? oklch(shades[i])]));
  props.push([`--color-${name}-contrast-dark`, oklch(dark)]);
  props.push([`--color-${name}-contrast-light`, 'oklch(99% 0 0)']);
  const sw = switchShade(shades);
  for (const s of SHADES) {
    props.push([`--color-${name}-contrast-${s}`, `var(--color-${name}-contrast-${s < sw ? 'dark' : 'light'})`]);
  }
  return props;
}

function themeProps([id, swatch, surfaceMid, headingWeight]) {
  const primaryMid = parseOklch(swatch);
  const props = [
    ['--text-scaling', '1.067'],
    ['--base-font-color', 'var(--color-surface-950)'],
    ['--base-font-color-dark', 'var(--color-surface-50)'],
    ['--base-font-family', 'Inter, ui-sans-serif, system-ui, sans-serif'],
    ['--base-font-size', 'inherit'],
    ['--base-line-height', 'inherit'],
    ['--base-font-weight', 'normal'],
    ['--base-font-style', 'normal'],
    ['--base-letter-spacing', '0em'],
    ['--heading-font-color', 'var(--color-surface-900)'],
    ['--heading-font-color-dark', 'var(--color-surface-50)'],
    ['--heading-font-family', 'Inter, ui-sans-serif, system-ui, sans-serif'],
    ['--heading-font-weight', String(headingWeight)],
    ['--heading-font-style', 'normal'],
    ['--heading-letter-spacing', '0em'],
    ['--anchor-font-color', 'var(--color-primary-600)'],
    ['--anchor-font-color-dark', 'var(--color-primary-400)'],
    ['--anchor-font-family', 'inherit'],
    ['--anchor-font-size', 'inherit'],
    ['--anchor-line-height', 'inherit'],
    ['--anchor-font-weight', headingWeight >= 700 ? '600' : '500'],
    ['--anchor-font-style', 'inherit'],
    ['--anchor-letter-spacing', 'inherit'],
    ['--anchor-text-decoration', 'none'],
    ['--anchor-text-decoration-hover', 'underline'],
    ['--anchor-text-decoration-active', 'none'],
    ['--anchor-text-decoration-focus', 'none'],
    ['--spacing', '.25rem'],
    ['--radius-base', '.375rem'],
    ['--radius-container', '.5rem'],
    ['--default-border-width', '1px'],
    ['--default-divide-width', '1px'],
    ['--default-ring-width', '1px'],
    ['--body-background-color', 'var(--color-surface-50)'],
    ['--body-background-color-dark', 'var(--color-surface-950)'],
  ];

  const reference = id === 'illetes';
  const mids = {
    primary: primaryMid,
    secondary: [primaryMid[0], Math.max(0.04, primaryMid[1] * 0.7), (primaryMid[2] + 60) % 360],
    tertiary: [primaryMid[0], Math.max(0.04, primaryMid[1] * 0.7), (primaryMid[2] + 180) % 360],
    ...STATUS,
    surface: surfaceMid,
  };
  for (const name of RAMPS) {
    const ref = name === 'surface' ? ILLETES_SURFACE : ILLETES_PRIMARY;
    const given = name === 'surface' ? ILLETES_CONTRAST.surface : ILLETES_CONTRAST.primary;
    const shades = reference && (name === 'primary' || name === 'surface') ? ref : deriveRamp(mids[name], ref);
    const texts = SHADES.map(() => undefined);
    if (name === 'primary') texts[IDX500] = swatch;
    const dark = reference && (name === 'primary' || name === 'surface') ? given : contrastDark(mids[name], ref, given);
    props.push(...rampProps(name, shades, texts, dark));
  }
  return props;
}

export function generateThemesCss() {
  const out = ['/* Generated by scripts/gen-themes.mjs — do not edit by hand. */', ''];
  for (const theme of THEMES) {
    out.push(`[data-theme='${theme[0]}'] {`);
    for (const [k, v] of themeProps(theme)) out.push(`  ${k}: ${v};`);
    out.push('}', '');
  }
  return out.join('\n');
}

export function generatePaletteTs() {
  const ids = THEMES.map(([id]) => `  '${id}',`).join('\n');
  const swatches = THEMES.map(([id, sw]) => `  ${id}: '${sw}',`).join('\n');
  return `// Generated by scripts/gen-themes.mjs — do not edit by hand.

export const themeIds = [
${ids}
] as const;

export type ThemeId = (typeof themeIds)[number];

export const themeSwatches: Record<ThemeId, string> = {
${swatches}
};
`;
}

const here = dirname(fileURLToPath(import.meta.url));
export const OUTPUTS = {
  css: join(here, '..', 'src', 'themes', 'themes.css'),
  palette: join(here, '..', 'src', 'themes', 'palette.ts'),
};

/** The files as they are in the working tree. */
export function readOutputs() {
  return { css: readFileSync(OUTPUTS.css, 'utf8'), palette: readFileSync(OUTPUTS.palette, 'utf8') };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const files = [
    [OUTPUTS.css, generateThemesCss()],
    [OUTPUTS.palette, generatePaletteTs()],
  ];
  if (process.argv.includes('--check')) {
    const stale = files.filter(([p, text]) => {
      try {
        return readFileSync(p, 'utf8') !== text;
      } catch {
        return true;
      }
    });
    for (const [p] of stale) console.error(`out of date: ${p}`);
    process.exit(stale.length ? 1 : 0);
  }
  for (const [p, text] of files) writeFileSync(p, text);
}
