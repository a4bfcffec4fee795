import { de } from './de';
import { en, type TextKey } from './en';
import { es } from './es';
import { fr } from './fr';
import { pt } from './pt';

export type Language = 'en' | 'pt' | 'es' | 'fr' | 'de';
export type Tables = Record<Language, Partial<Record<string, string>>>;

/** The five tables, in this order. */
export const TABLES: Tables = { en, pt, es, fr, de };

const LANGUAGES: readonly string[] = Object.keys(TABLES);

/** The page's language from the web view's preferred language tag: its first two letters, else English. */
export function chooseLanguage(tag: string | null | undefined): Language {
  const prefix = (tag || 'en').slice(0, 2).toLowerCase();
  return LANGUAGES.includes(prefix) ? (prefix as Language) : 'en';
}

/** A key's text in the given language, else in English, else the key itself. */
export function lookup(tables: Tables, language: Language, key: string): string {
  return own(tables[language], key) ?? own(tables.en, key) ?? key;
}

function own(table: Partial<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export const LANGUAGE: Language = chooseLanguage(typeof navigator === 'undefined' ? undefined : navigator.language);

/** The text of a key in the page's language. */
export function t(key: TextKey): string {
  return lookup(TABLES, LANGUAGE, key);
}
