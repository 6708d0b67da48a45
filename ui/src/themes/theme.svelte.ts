// Theme and colour mode: the reactive record, its mirror in local storage and
// the two attributes of the root element that the style sheet keys on.

import { themeIds, themeSwatches, type ThemeId } from './palette';

export { themeIds, themeSwatches, type ThemeId };

export type ColourMode = 'light' | 'dark';

export const DEFAULT_THEME: ThemeId = 'illetes';
export const DEFAULT_MODE: ColourMode = 'dark';

const THEME_KEY = 'kvz.theme';
const MODE_KEY = 'kvz.mode';

export const themeState = $state<{ id: ThemeId; mode: ColourMode }>({ id: DEFAULT_THEME, mode: DEFAULT_MODE });

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === 'string' && (themeIds as readonly string[]).includes(value);
}

/** Display name: the id with its first character upper-cased. */
export function themeLabel(id: string): string {
  return id.length ? id.charAt(0).toUpperCase() + id.slice(1) : id;
}

export function applyTheme(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', themeState.id);
  root.setAttribute('data-mode', themeState.mode);
}

export function storeTheme(): void {
  try {
    localStorage.setItem(THEME_KEY, themeState.id);
    localStorage.setItem(MODE_KEY, themeState.mode);
  } catch {
    /* storage unavailable: the attributes still carry the choice */
  }
}

export function restoreTheme(): void {
  try {
    const id = localStorage.getItem(THEME_KEY);
    const mode = localStorage.getItem(MODE_KEY);
    if (isThemeId(id)) themeState.id = id;
    if (mode === 'light' || mode === 'dark') themeState.mode = mode;
  } catch {
    /* keep the defaults */
  }
  applyTheme();
}

export function setTheme(id: unknown): void {
  if (!isThemeId(id)) return;
  themeState.id = id;
  storeTheme();
  applyTheme();
}

export function setMode(mode: ColourMode): void {
  themeState.mode = mode;
  storeTheme();
  applyTheme();
}

export function toggleMode(): void {
  setMode(themeState.mode === 'dark' ? 'light' : 'dark');
}
