import { loadEnv, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { REFERRAL_LINK_BASE_VARIABLE, referralLinkBase } from './src/referral/link_base.ts';

/**
 * Writes every character outside ASCII in the built script as a \u escape. A script that holds even one such
 * character is kept by the web view in two bytes a character rather than one, for as long as the page lives.
 */
export function asciiScript(): Plugin {
  return {
    name: 'ascii-script',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === 'chunk') file.code = escapeNonAscii(file.code);
      }
    },
  };
}

/**
 * `code` with each UTF-16 unit above 0x7f as \uXXXX, which means the same to a script parser in strings,
 * templates, regular expressions and comments (a tagged template's raw text aside). Throws where such a unit follows
 * a backslash, whose meaning the escape would change.
 */
export function escapeNonAscii(code: string): string {
  if (/\\[\u0080-\uffff]/.test(code)) throw new Error('a character outside ASCII follows a backslash');
  return code.replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** The module that holds the country-flag set's drawings; see flagDrawings. */
export const FLAG_DRAWINGS_MODULE = 'virtual:flag-drawings';

/**
 * Makes `virtual:flag-drawings` from the country-flag set (3x2): `flagDrawing(name)` answers a flag's view box and
 * the markup inside its `<svg>`, or undefined for a name the set lacks. The markup is what the set's own React
 * component of that flag draws, rendered here once. The drawings are kept as text inside a function that the page
 * first calls when it shows a flag: a script's strings are made when the code holding them is first compiled, so
 * until then they cost no more than their bytes in the script. A drawing whose root holds anything but the SVG
 * namespace and a view box fails the build.
 */
export function flagDrawings(): Plugin {
  const resolved = `\0${FLAG_DRAWINGS_MODULE}`;
  return {
    name: 'flag-drawings',
    resolveId(source) {
      return source === FLAG_DRAWINGS_MODULE ? resolved : null;
    },
    async load(id) {
      if (id !== resolved) return null;
      const [set, { createElement }, { renderToStaticMarkup }] = await Promise.all([
        import('country-flag-icons/react/3x2'),
        import('react'),
        import('react-dom/server'),
      ]);
      const table: Record<string, [string, string]> = {};
      for (const [name, component] of Object.entries(set as Record<string, unknown>)) {
        if (name === 'default') continue;
        const drawn = renderToStaticMarkup(createElement(component as () => JSX.Element));
        table[name] = splitDrawing(name, drawn);
      }
      return [
        'let table;',
        `function drawings() { return ${JSON.stringify(table)}; }`,
        'export function flagDrawing(name) {',
        '  table ??= drawings();',
        '  return Object.prototype.hasOwnProperty.call(table, name) ? table[name] : undefined;',
        '}',
      ].join('\n');
    },
  };
}

/** `[viewBox, inner markup]` of one drawing of the set; throws for a root with other attributes. */
export function splitDrawing(name: string, svg: string): [string, string] {
  const root = /^<svg((?:\s+[A-Za-z:]+="[^"]*")*)\s*>([\s\S]*)<\/svg>\s*$/.exec(svg);
  if (!root) throw new Error(`flag ${name}: not one <svg> element`);
  const attributes = new Map([...root[1].matchAll(/([A-Za-z:]+)="([^"]*)"/g)].map((a) => [a[1], a[2]]));
  const viewBox = attributes.get('viewBox');
  if (attributes.size !== 2 || attributes.get('xmlns') !== 'http://www.w3.org/2000/svg' || viewBox === undefined) {
    throw new Error(`flag ${name}: its root holds more than the SVG namespace and a view box`);
  }
  return [viewBox, root[2]];
}

export default defineConfig(({ mode }) => {
  // The invite link's start, from the environment or a .env file in the page's folder (where the build runs,
  // as Vite itself reads them); an unsound override fails the build here.
  const env = loadEnv(mode, '.', 'VITE_');
  const linkBase = referralLinkBase(env[REFERRAL_LINK_BASE_VARIABLE]);
  return {
    plugins: [react(), flagDrawings(), asciiScript()],
    define: {
      [`import.meta.env.${REFERRAL_LINK_BASE_VARIABLE}`]: JSON.stringify(linkBase),
    },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      // The mark must stay a file of its own: the page's policy and the embedded-file table expect it.
      assetsInlineLimit: 0,
      // One module script and nothing injected into the document.
      modulePreload: { polyfill: false },
      target: 'es2020',
    },
    test: {
      environment: 'jsdom',
      setupFiles: ['./src/testing/setup.ts'],
      include: ['src/**/*.test.{ts,tsx}'],
      restoreMocks: true,
      // Well above the slowest test (under a second) even on a loaded machine; a stuck test fails with its name.
      testTimeout: 30000,
      hookTimeout: 30000,
      teardownTimeout: 10000,
    },
  };
});
