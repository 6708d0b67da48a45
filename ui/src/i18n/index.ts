export {
  languageCodes,
  languageNames,
  languageState,
  dictionaries,
  isLanguageCode,
  storedLanguage,
  setLanguage,
  translate,
  fillPlaceholders,
  type LanguageCode,
  type Dictionary,
  type DictionaryKey,
} from './language.svelte';
