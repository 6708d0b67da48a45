// The licence agreement in the seven interface languages.
import type { EulaText } from './types';
import en from './en';
import de from './de';
import es from './es';
import fr from './fr';
import it from './it';
import nl from './nl';
import pt from './pt';

export const eulaTexts = { en, de, es, fr, it, nl, pt } as const satisfies Record<string, EulaText>;

export type EulaLanguage = keyof typeof eulaTexts;

/** The agreement for a language code; English for a code without a text. */
export function eulaFor(lang: string): EulaText {
  return Object.prototype.hasOwnProperty.call(eulaTexts, lang) ? eulaTexts[lang as EulaLanguage] : eulaTexts.en;
}
