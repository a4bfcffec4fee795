// Shared by the browser tests and the benchmark: build the page when needed, serve page/dist on
// loopback the way the shell serves it, bundle the fake shell, and start Debian's chromium.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';

export const pageDir = join(dirname(fileURLToPath(import.meta.url)), '..');
export const distDir = join(pageDir, 'dist');

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function newest(path) {
  const info = statSync(path);
  if (!info.isDirectory()) return info.mtimeMs;
  return Math.max(info.mtimeMs, ...readdirSync(path).map((name) => newest(join(path, name))));
}

/** Builds page/dist unless it is newer than every source. */
export async function ensureBuilt() {
  const built = join(distDir, 'index.html');
  const sources = ['src', 'index.html', 'vite.config.ts', 'package.json'].map((p) => join(pageDir, p));
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...sources.map(newest))) return;
  await build({ root: pageDir, logLevel: 'warn' });
}

/** The fake shell as one classic script that defines the global `TolmarFake`. */
export async function fakeShellScript() {
  const out = await build({
    root: pageDir,
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: { entry: join(pageDir, 'src/testing/fake_shell.ts'), formats: ['iife'], name: 'TolmarFake' },
    },
  });
  const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  return chunks.find((c) => c.type === 'chunk').code;
}

/** Serves page/dist on 127.0.0.1 at a free port, unknown paths answered with the page, as the shell does. */
export function serveDist() {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '').replace(/^\//, '');
    if (path === '' || path.includes('..')) path = 'index.html';
    let file = join(distDir, path);
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(distDir, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = POLICY;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/** Debian's chromium, headless, with a profile folder of its own that is removed on close. */
export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tolmar-page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 360, height: 600 },
    locale: 'en-US',
    ...options,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
