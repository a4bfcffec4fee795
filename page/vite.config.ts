import { loadEnv } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { REFERRAL_LINK_BASE_VARIABLE, referralLinkBase } from './src/referral/link_base.ts';

export default defineConfig(({ mode }) => {
  // The invite link's start, from the environment or a .env file in the page's folder (where the build runs,
  // as Vite itself reads them); an unsound override fails the build here.
  const env = loadEnv(mode, '.', 'VITE_');
  const linkBase = referralLinkBase(env[REFERRAL_LINK_BASE_VARIABLE]);
  return {
    plugins: [react()],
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
