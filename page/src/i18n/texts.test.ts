import { describe, expect, it } from 'vitest';
import { chooseLanguage, lookup, TABLES, type Tables } from './texts';

describe('chooseLanguage', () => {
  it.each([
    ['pt-BR', 'pt'],
    ['PT', 'pt'],
    ['de-AT', 'de'],
    ['es-419', 'es'],
    ['fr', 'fr'],
    ['en-GB', 'en'],
    ['zh-CN', 'en'],
    ['p', 'en'],
    ['', 'en'],
    [undefined, 'en'],
    [null, 'en'],
  ])('%j gives %s', (tag, language) => {
    expect(chooseLanguage(tag)).toBe(language);
  });
});

describe('lookup', () => {
  const tables: Tables = {
    en: { both: 'en both', enOnly: 'en only', empty: 'en empty' },
    pt: { both: 'pt both', empty: '' },
    es: {},
    fr: {},
    de: {},
  };

  it.each([
    ['the language has the key', 'both', 'pt both'],
    ['only English has it', 'enOnly', 'en only'],
    ['an empty text counts as present', 'empty', ''],
    ['no table has it', 'missing.key', 'missing.key'],
    ['a name every object has', 'toString', 'toString'],
  ])('%s', (_name, key, text) => {
    expect(lookup(tables, 'pt', key)).toBe(text);
  });
});

describe('the text tables', () => {
  const english = TABLES.en as Record<string, string>;
  const languages = Object.keys(TABLES) as (keyof typeof TABLES)[];

  it('come in the order en, pt, es, fr, de with the same 55 keys in the same order', () => {
    expect(languages).toEqual(['en', 'pt', 'es', 'fr', 'de']);
    expect(Object.keys(english)).toHaveLength(55);
    for (const language of languages) expect(Object.keys(TABLES[language]), language).toEqual(Object.keys(english));
  });

  it.each(languages)('%s keeps the marks of the English texts', (language) => {
    const table = TABLES[language] as Record<string, string>;
    for (const [key, text] of Object.entries(table)) {
      const source = english[key];
      expect(text.trim(), key).not.toBe('');
      expect(text.endsWith('…'), key).toBe(source.endsWith('…'));
      expect(text.endsWith(' ✓'), key).toBe(source.endsWith(' ✓'));
      expect(text.includes(' — '), key).toBe(source.includes(' — '));
      expect(text.includes('TolmarVPN'), key).toBe(key === 'quit.title');
      expect(text, key).not.toMatch(/\{|%s/);
    }
    expect(table['common.copied']).not.toMatch(/✓/);
    const killSwitch = language === 'de' ? /Kill Switch/ : /[Kk]ill switch/;
    for (const key of ['vpn.killSwitch', 'quit.message', 'logout.message']) expect(table[key], key).toMatch(killSwitch);
  });
});
