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

export default defineConfig(({ mode }) => {
  // The invite link's start, from the environment or a .env file in the page's folder (where the build runs,
  // as Vite itself reads them); an unsound override fails the build here.
  const env = loadEnv(mode, '.', 'VITE_');
  const linkBase = referralLinkBase(env[REFERRAL_LINK_BASE_VARIABLE]);
  return {
    plugins: [react(), asciiScript()],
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
