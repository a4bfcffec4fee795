// @vitest-environment node
import { build, type Plugin, type Rolldown } from 'vite';
import { beforeAll, describe, expect, it } from 'vitest';

const pageDir = decodeURIComponent(new URL('..', import.meta.url).pathname);

/** Prefixed properties that have no standard form to keep beside them. */
const PREFIX_ONLY = new Set(['-webkit-font-smoothing', '-moz-osx-font-smoothing']);

/**
 * The page's style sheet as written and as built, by the page's own build (its configuration and minifier),
 * nothing written to disk.
 */
async function buildSheet(): Promise<{ written: string; built: string }> {
  let written = '';
  const keepWritten: Plugin = {
    name: 'keep-written-sheet',
    enforce: 'pre',
    transform(code, id) {
      if (id.endsWith('/src/styles.css')) written = code;
      return null;
    },
  };
  const out = (await build({ root: pageDir, logLevel: 'silent', plugins: [keepWritten], build: { write: false } })) as
    | Rolldown.RolldownOutput
    | Rolldown.RolldownOutput[];
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const sheets = outputs.filter((f): f is Rolldown.OutputAsset => f.type === 'asset' && f.fileName.endsWith('.css'));
  if (sheets.length !== 1) throw new Error(`style sheets built: ${sheets.map((s) => s.fileName)}`);
  const source = sheets[0].source;
  return { written, built: typeof source === 'string' ? source : new TextDecoder().decode(source) };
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

/** `selector` without the blanks a minifier leaves out. */
function compact(selector: string): string {
  return selector.replace(/\s*([>+~,])\s*/g, '$1').replace(/\s+/g, ' ');
}

/** For each prefixed property in `rule` that has a standard form, that form when the rule lacks it. */
function missingStandard(rule: Rule): string[] {
  return rule.properties
    .filter((p) => /^-(webkit|moz|ms|o)-/.test(p) && !PREFIX_ONLY.has(p))
    .map((p) => p.replace(/^-[a-z]+-/, ''))
    .filter((p) => !rule.properties.includes(p));
}

describe('built style sheet', () => {
  let writtenRules: Rule[];
  let rules: Rule[];
  beforeAll(async () => {
    const sheet = await buildSheet();
    writtenRules = rulesOf(sheet.written);
    rules = rulesOf(sheet.built);
  });

  it('keeps the standard property beside every prefixed one', () => {
    const missing = rules.flatMap((r) => missingStandard(r).map((p) => `${r.selector}: ${p}`));
    expect(missing).toEqual([]);
  });

  // Each engine reads its own form: WebKitGTK the prefixed one, Chromium (WebView2) the standard one.
  it('keeps both forms of every prefixed property the sheet writes', () => {
    const written = writtenRules.flatMap((rule) =>
      rule.properties
        .filter((p) => /^-(webkit|moz|ms|o)-/.test(p))
        .flatMap((p) => (PREFIX_ONLY.has(p) ? [p] : [p, p.replace(/^-[a-z]+-/, '')]))
        .map((property) => ({ selector: compact(rule.selector), property })),
    );
    expect(written).toContainEqual({ selector: '.modal', property: 'backdrop-filter' });
    const lost = written.filter(
      ({ selector, property }) =>
        !rules.some((r) => compact(r.selector) === selector && r.properties.includes(property)),
    );
    expect(lost).toEqual([]);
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
