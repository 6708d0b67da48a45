// The page's language: one reactive record, its mirror in local storage and
// in the root element's lang attribute, and the dictionary lookup.

import { en, type Dictionary, type DictionaryKey } from './dictionaries/en';
import { de } from './dictionaries/de';
import { es } from './dictionaries/es';
import { fr } from './dictionaries/fr';
import { it } from './dictionaries/it';
import { nl } from './dictionaries/nl';
import { pt } from './dictionaries/pt';

export type { Dictionary, DictionaryKey };

export const languageCodes = ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt'] as const;
export type LanguageCode = (typeof languageCodes)[number];

export const languageNames: Record<LanguageCode, string> = {
  en: 'English',
  de: 'Deutsch',
  es: 'Español',
  fr: 'Français',
  it: 'Italiano',
  nl: 'Nederlands',
  pt: 'Português',
};

export const dictionaries: Record<LanguageCode, Dictionary> = { en, de, es, fr, it, nl, pt };

const LANG_KEY = 'kvz.lang';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (languageCodes as readonly string[]).includes(value);
}

export function storedLanguage(): LanguageCode {
  try {
    const v = localStorage.getItem(LANG_KEY);
    if (isLanguageCode(v)) return v;
  } catch {
    /* storage unavailable */
  }
  return 'en';
}

export const languageState = $state<{ lang: LanguageCode }>({ lang: storedLanguage() });

function setRootLang(code: string): void {
  try {
    document.documentElement.setAttribute('lang', code);
  } catch {
    /* no document */
  }
}

// The root element names the language the page actually starts in, not the
// document's placeholder.
setRootLang(languageState.lang);

export function setLanguage(code: unknown): void {
  if (!isLanguageCode(code)) return;
  languageState.lang = code;
  try {
    localStorage.setItem(LANG_KEY, code);
  } catch {
    /* storage unavailable */
  }
  setRootLang(code);
}

/**
 * The text of `key` in the current language, else in English, else the key
 * itself. Placeholders are left as they are (see `fillPlaceholders`).
 */
export function translate(key: string): string {
  const all = dictionaries as Record<string, Record<string, string> | undefined>;
  const dict: Record<string, string> = all[languageState.lang] ?? en;
  const own = Object.hasOwn(dict, key) ? dict[key] : undefined;
  if (typeof own === 'string' && own !== '') return own;
  const english: Record<string, string> = en;
  const fallback = Object.hasOwn(english, key) ? english[key] : undefined;
  if (typeof fallback === 'string' && fallback !== '') return fallback;
  return key;
}

/**
 * Replaces each "{name}" placeholder in `text` whose name is in `values`.
 * The value is inserted literally ("$&" and the like stay as they are);
 * placeholders without a value are left in place.
 */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}
