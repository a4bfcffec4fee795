// Page benchmark: sizes of the built script, style sheet and image, raw and Brotli-compressed, and the
// time from navigation to the first rendered screen in headless chromium (median of several runs).
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { distDir, ensureBuilt, fakeShellScript, launchBrowser, serveDist } from '../e2e/support.mjs';

const RUNS = Number(process.env.TOLMAR_BENCH_RUNS ?? 9);

await ensureBuilt();

const assets = join(distDir, 'assets');
const files = ['index.html', ...readdirSync(assets).map((f) => `assets/${f}`)];
console.log('file                                   raw bytes   brotli bytes');
for (const file of files) {
  const data = readFileSync(join(distDir, file));
  const brotli = brotliCompressSync(data, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
  });
  console.log(`${file.padEnd(38)} ${String(data.length).padStart(9)}   ${String(brotli.length).padStart(12)}`);
}

const fake = await fakeShellScript();
const server = await serveDist();
const browser = await launchBrowser();
const times = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.context.newPage();
    await page.addInitScript({ content: `${fake}\nwindow.__fake = TolmarFake.demoShell().install(window);` });
    // Note the page clock (milliseconds since navigation start) when the first screen is in the document.
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.querySelector('.onboarding .btn--primary')) {
          window.__firstScreen = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const started = performance.now();
    await page.goto(server.url, { waitUntil: 'commit' });
    // The first screen: onboarding, whose main button appears once session_status has answered.
    await page.locator('.onboarding .btn--primary').waitFor();
    const wall = performance.now() - started;
    const inPage = await page.evaluate(() => window.__firstScreen);
    times.push({ wall, inPage });
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
console.log(`navigation start to first screen (page clock), median of ${RUNS} runs: ${median(times.map((t) => t.inPage)).toFixed(1)} ms`);
console.log(`the same seen from the test driver, median: ${median(times.map((t) => t.wall)).toFixed(1)} ms`);
