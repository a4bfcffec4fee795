// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { build, type Rolldown } from 'vite';
import { beforeAll, describe, expect, it } from 'vitest';

const pageDir = fileURLToPath(new URL('..', import.meta.url));

/** Prefixed properties that have no standard form to keep beside them. */
const PREFIX_ONLY = new Set(['-webkit-font-smoothing', '-moz-osx-font-smoothing']);

/** The built style sheet, made by the page's own build (its configuration and minifier), nothing written. */
async function builtSheet(): Promise<string> {
  const out = (await build({ root: pageDir, logLevel: 'silent', build: { write: false } })) as
    | Rolldown.RolldownOutput
    | Rolldown.RolldownOutput[];
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const sheets = outputs.filter((f): f is Rolldown.OutputAsset => f.type === 'asset' && f.fileName.endsWith('.css'));
  if (sheets.length !== 1) throw new Error(`style sheets built: ${sheets.map((s) => s.fileName)}`);
  const source = sheets[0].source;
  return typeof source === 'string' ? source : new TextDecoder().decode(source);
}

/** `text` split at `separator` where it stands outside quotes and brackets. */
function splitOutside(text: string, separator: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let quote = '';
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i += 1;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '(' || c === '[') depth += 1;
    else if (c === ')' || c === ']') depth -= 1;
    else if (c === separator && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

interface Rule {
  selector: string;
  properties: string[];
}

/** Every block of declarations in `sheet` (the innermost blocks: rules, also those inside at-rules and keyframes). */
function rulesOf(sheet: string): Rule[] {
  const rules: Rule[] = [];
  for (const block of sheet.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]*)\{([^{}]*)\}/g)) {
    const properties = splitOutside(block[2], ';')
      .map((d) => d.slice(0, d.indexOf(':')).trim().toLowerCase())
      .filter((p) => p !== '');
    rules.push({ selector: block[1].trim(), properties });
  }
  return rules;
}

/** For each prefixed property in `rule` that has a standard form, that form when the rule lacks it. */
function missingStandard(rule: Rule): string[] {
  return rule.properties
    .filter((p) => /^-(webkit|moz|ms|o)-/.test(p) && !PREFIX_ONLY.has(p))
    .map((p) => p.replace(/^-[a-z]+-/, ''))
    .filter((p) => !rule.properties.includes(p));
}

describe('built style sheet', () => {
  let rules: Rule[];
  beforeAll(async () => {
    rules = rulesOf(await builtSheet());
  });

  it('keeps the standard property beside every prefixed one', () => {
    const missing = rules.flatMap((r) => missingStandard(r).map((p) => `${r.selector}: ${p}`));
    expect(missing).toEqual([]);
  });

  it('blurs behind a dialog in both forms', () => {
    const modal = rules.filter((r) => r.selector === '.modal');
    expect(modal).toHaveLength(1);
    expect(modal[0].properties).toEqual(expect.arrayContaining(['backdrop-filter', '-webkit-backdrop-filter']));
  });

  it.each([
    ['a prefixed property alone', '.a{-webkit-backdrop-filter:blur(2px);color:red}', ['.a: backdrop-filter']],
    ['both forms', '.a{-webkit-user-select:all;user-select:all}', []],
    ['a property with no standard form', 'body{-webkit-font-smoothing:antialiased}', []],
    ['a semicolon inside a value', '.a{background:url("x;-webkit-mask:y");-ms-flex:1}', ['.a: flex']],
    ['a rule inside an at-rule', '@media (width>1px){.b{-webkit-appearance:none}}', ['.b: appearance']],
  ])('finds what a sheet with %s lacks', (_name, sheet, expected) => {
    expect(rulesOf(sheet).flatMap((r) => missingStandard(r).map((p) => `${r.selector}: ${p}`))).toEqual(expected);
  });
});
