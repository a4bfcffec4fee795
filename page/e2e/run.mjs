// Browser tests: the built page in headless chromium against the fake shell, at the window's size.
// Screenshots of each screen go to page/test-results/.
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { distDir, ensureBuilt, fakeShellScript, launchBrowser, pageDir, serveDist } from './support.mjs';

const shots = join(pageDir, 'test-results');
mkdirSync(shots, { recursive: true });

// Bounds: each browser action or wait, each scenario, and the whole run; a stuck scenario fails with its name.
const ACTION_MS = 30000;
const SCENARIO_MS = 120000;
const RUN_MS = 600000;
setTimeout(() => {
  console.log(`not ok - the browser tests did not end within ${RUN_MS / 1000} s`);
  process.exit(1);
}, RUN_MS).unref();

let passed = 0;
let failed = 0;

async function scenario(name, fn) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the scenario did not end within ${SCENARIO_MS / 1000} s`)), SCENARIO_MS);
  });
  try {
    await Promise.race([fn(), limit]);
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
  } finally {
    clearTimeout(timer);
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

await ensureBuilt();
const fake = await fakeShellScript();
const server = await serveDist();

/** A fresh page with the fake shell injected before any page script; page errors fail the scenario. */
async function openPage(context, { locale, setup } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  await page.addInitScript({ content: `${fake}\nwindow.__fake = TolmarFake.demoShell().install(window);` });
  if (setup) await page.addInitScript({ content: setup });
  if (locale) await page.addInitScript({ content: `Object.defineProperty(navigator, 'language', { value: ${JSON.stringify(locale)} });` });
  await page.goto(server.url);
  return { page, problems };
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c).map((x) => x.args), cmd);
const emit = (page, event) => page.evaluate((e) => window.__fake.emit(e), event);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

const browser = await launchBrowser();
browser.context.setDefaultTimeout(ACTION_MS);
browser.context.setDefaultNavigationTimeout(ACTION_MS);
try {
  await scenario('onboarding, create, reveal, dashboard, connect, rates, disconnect, sign out', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.getByRole('button', { name: 'Create new account' }).waitFor();
    check((await page.locator('html').getAttribute('lang')) === 'pt', 'document language is not pt');
    await shot(page, '01-onboarding');

    await page.getByRole('button', { name: 'I already have an account number' }).click();
    await page.getByPlaceholder('1234 5678 9012 3456').fill('1234');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.alert--error').getByText('invalid account number').waitFor();
    await shot(page, '02-sign-in-error');
    await page.getByRole('button', { name: 'Back' }).click();

    await page.getByRole('button', { name: 'Create new account' }).click();
    const number = page.getByLabel('Account number', { exact: true });
    await number.waitFor();
    check(/^\d{4} \d{4} \d{4} \d{4}$/.test(await number.innerText()), 'number not shown in four groups');
    const cont = page.getByRole('button', { name: 'Continue' });
    check(await cont.isDisabled(), 'Continue enabled before the checkbox');
    await shot(page, '03-reveal');
    await page.getByRole('checkbox').check();
    await cont.click();

    const picker = page.locator('.picker__button');
    await picker.getByText('Portugal').waitFor();
    await page.getByText('TOLMAR7K').waitFor();
    await shot(page, '04-dashboard');
    // The dashboard is taller than the window: it scrolls inside the main area, from the top, and the
    // window itself never scrolls.
    const layout = await page.evaluate(() => ({
      window: document.scrollingElement.scrollHeight,
      main: document.querySelector('.app__main').scrollHeight > document.querySelector('.app__main').clientHeight,
      top: document.querySelector('.cham').getBoundingClientRect().top,
    }));
    check(layout.window === 600 && layout.main && layout.top < 100, `layout: ${JSON.stringify(layout)}`);
    const states = await calls(page, 'set_vpn_state');
    check(states.length === 1 && states[0].connected === false, 'panel start did not report not connected');

    await picker.click();
    await page.getByRole('listbox').waitFor();
    await shot(page, '05-picker-open');
    await page.getByRole('option', { name: /Switzerland/ }).click();
    await page.getByText(/Tor network/).waitFor();
    await shot(page, '06-tor-chosen');
    await picker.click();
    await page.getByRole('option', { name: /Portugal/ }).click();

    await page.locator('.cham').click();
    await page.locator('.cham--busy').waitFor();
    await page.getByText('Connecting…').waitFor();
    await shot(page, '07-connecting');
    await page.locator('.cham--on').waitFor();
    check((await page.locator('.vpn__meta').innerText()).includes('10.64.12.7') , 'address missing');
    check(!(await page.locator('.vpn__meta').innerText()).includes('/32'), '"/32" not removed');
    // Rates appear with the second stats answer, about two seconds after connecting.
    await page.waitForFunction(() => !document.querySelector('.vpn__traffic')?.textContent?.includes('0 B/s'), null, { timeout: 5000 });
    const traffic = await page.locator('.vpn__traffic').innerText();
    check(/2\.\d MB\/s/.test(traffic) && /30\d KB\/s/.test(traffic), `unexpected rates: ${traffic}`);
    await shot(page, '08-connected-rates');
    const connectArgs = await calls(page, 'connect_tunnel');
    check(connectArgs[0].serverId === 'pt-lis-01' && connectArgs[0].killSwitch === true, 'connect arguments');
    check((await calls(page, 'set_vpn_state')).at(-1).connected === true, 'connected state not reported');

    await page.locator('.cham').click();
    await page.locator('.cham--off').waitFor();
    await picker.waitFor();

    await page.getByRole('button', { name: 'Diagnostics' }).click();
    await page.getByText('helper: running').waitFor();
    await page.locator('.app__main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await shot(page, '09-diagnostics-scrolled');
    await page.getByRole('button', { name: 'Hide diagnostics' }).click();

    // Tunnel up with the kill switch: sign-out asks first.
    await page.locator('.cham').click();
    await page.locator('.cham--on').waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Sign out?' });
    await dialog.waitFor();
    await shot(page, '10-sign-out-confirm');
    await dialog.getByRole('button', { name: 'Disable & sign out' }).click();
    await page.getByRole('button', { name: 'Create new account' }).waitFor();
    check((await calls(page, 'logout')).length === 1, 'logout not sent once');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await scenario('quit confirmation on the dashboard and on onboarding', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.getByRole('button', { name: 'Create new account' }).waitFor();
    await emit(page, 'quit-requested');
    const dialog = page.getByRole('alertdialog', { name: 'Quit TolmarVPN?' });
    await dialog.waitFor();
    await shot(page, '11-quit-on-onboarding');
    // Chromium, the engine of WebView2, blurs only by the standard property.
    const blur = await page.locator('.modal').evaluate((e) => getComputedStyle(e).backdropFilter);
    check(blur === 'blur(2px)', `backdrop filter of the dialog: ${blur}`);
    // A click on the backdrop cancels, one in the box does not.
    await dialog.click();
    check(await dialog.isVisible(), 'a click in the box closed the dialog');
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Create new account' }).click();
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.picker__button').getByText('Portugal').waitFor();
    await page.locator('.cham').click();
    await page.locator('.cham--on').waitFor();
    await emit(page, 'quit-requested');
    await dialog.waitFor();
    await shot(page, '12-quit-on-dashboard');
    await dialog.getByRole('button', { name: 'Disable & quit' }).click();
    await page.waitForFunction(() => window.__fake.callsOf('confirm_quit').length === 1);
    check(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), 'dialog not busy while quitting');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  // The web view keeps a script with any character outside ASCII at two bytes a character; the texts below show
  // that the escapes read as the characters they stand for.
  await scenario('the built script holds ASCII only', async () => {
    const scripts = readdirSync(join(distDir, 'assets')).filter((f) => f.endsWith('.js'));
    check(scripts.length === 1, `scripts: ${scripts}`);
    const text = readFileSync(join(distDir, 'assets', scripts[0]), 'latin1');
    const at = text.search(/[^\x00-\x7f]/);
    check(at < 0, `a byte outside ASCII at ${at}: ${text.slice(Math.max(0, at - 40), at + 40)}`);
  });

  await scenario('Portuguese texts, document language unchanged', async () => {
    const { page, problems } = await openPage(browser.context, { locale: 'pt-BR' });
    await page.getByRole('button', { name: 'Criar conta nova' }).click();
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByText('Estado da conta').waitFor();
    await shot(page, '13-dashboard-pt');
    await page.locator('.app__main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await shot(page, '14-dashboard-pt-scrolled');
    check((await page.locator('html').getAttribute('lang')) === 'pt', 'document language changed');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await scenario('German texts, inactive account', async () => {
    const inactive = { account_id: 'acc_inactive', valid_until: '2026-11-30T00:00:00Z', active: false, last_payment_at: null };
    const { page, problems } = await openPage(browser.context, {
      locale: 'de-AT',
      setup: `window.__fake.answer('session_status', ${JSON.stringify(inactive)});`,
    });
    await page.getByText('Inaktives Konto — kontaktiere uns zur Aktivierung.').waitFor();
    check(await page.locator('.cham').isDisabled(), 'connect button enabled for an inactive account');
    await page.getByText('Inaktiv', { exact: true }).waitFor();
    await shot(page, '15-inactive-de');
    await page.locator('.app__main').evaluate((m) => m.scrollTo(0, 330));
    await shot(page, '16-inactive-de-scrolled');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await scenario('long values wrap, a long server list scrolls above the panel, disabled buttons stay still', async () => {
    const session = { account_id: `acc_${'7'.repeat(90)}`, valid_until: '2027-03-14T12:00:00Z', active: true, last_payment_at: null };
    const servers = Array.from({ length: 12 }, (_, i) => ({ id: `s${i}`, name: `Server ${i}`, country_code: 'de', city: 'Berlin', tor: false }));
    const referral = { referral_code: 'R'.repeat(40), redemptions: 2, rewards: [] };
    const { page, problems } = await openPage(browser.context, {
      setup: [
        `window.__fake.answer('session_status', ${JSON.stringify(session)});`,
        `window.__fake.answer('list_servers', ${JSON.stringify(servers)});`,
        `window.__fake.answer('referral_status', ${JSON.stringify(referral)});`,
      ].join('\n'),
    });
    await page.locator('.referral__codeValue').waitFor();
    const widths = await page.evaluate(() => {
      const main = document.querySelector('.app__main');
      const right = main.getBoundingClientRect().right;
      return {
        mainScrolls: main.scrollWidth > main.clientWidth,
        cardsInside: Array.from(document.querySelectorAll('.card')).every((c) => c.getBoundingClientRect().right <= right),
        wrapped: ['.idrow__value', '.referral__codeValue'].every((s) => document.querySelector(s).offsetHeight > 40),
      };
    });
    check(!widths.mainScrolls && widths.cardsInside && widths.wrapped, `long values: ${JSON.stringify(widths)}`);

    await page.locator('.picker__button').click();
    const menu = await page.locator('.picker__menu').evaluate((m) => {
      const box = m.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.bottom - 8);
      return { height: m.clientHeight, scrolls: m.scrollHeight > m.clientHeight, onTop: m.contains(hit) };
    });
    check(menu.height <= 260 && menu.scrolls && menu.onTop, `server list: ${JSON.stringify(menu)}`);
    await page.mouse.click(5, 5);

    // Signed out (the tunnel is down), then a new account: Continue is disabled until the box is ticked.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Create new account' }).click();
    const cont = page.getByRole('button', { name: 'Continue' });
    await cont.waitFor();
    const look = () => cont.evaluate((b) => { const s = getComputedStyle(b); return `${s.backgroundImage}|${s.filter}|${s.transform}`; });
    const still = await look();
    await cont.hover({ force: true });
    check((await look()) === still, 'a disabled button changed on hover');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });

  await scenario('connected glow: two halos drawn once, cross-fading by opacity in a few steps, drawn whole, nothing moved', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.getByRole('button', { name: 'Create new account' }).click();
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.picker__button').getByText('Portugal').waitFor();
    await page.locator('.cham').click();
    await page.locator('.cham--on').waitFor();

    const glow = await page.evaluate(async () => {
      const glowEl = document.querySelector('.cham__glow');
      const layer = (pseudo) => getComputedStyle(glowEl, pseudo);
      // The shadows as the browser writes them, from the values the look is defined by.
      const written = (shadow) => {
        const probe = document.createElement('div');
        probe.style.boxShadow = shadow;
        document.body.append(probe);
        const text = getComputedStyle(probe).boxShadow;
        probe.remove();
        return text;
      };
      // One breath as it happens: the levels the page steps through, in order.
      const levels = await new Promise((resolve) => {
        const seen = [];
        const observer = new MutationObserver(() => {
          const level = glowEl.style.getPropertyValue('--breath');
          if (seen.at(-1) !== level) seen.push(level);
          if (seen.length === 11) {
            observer.disconnect();
            resolve(seen);
          }
        });
        observer.observe(glowEl, { attributes: true, attributeFilter: ['style'] });
        setTimeout(() => resolve(seen), 10000);
      });
      // The halos at each level, read at once, before the next step.
      const crossFade = ['0', '0.2', '0.4', '0.6', '0.8', '1'].map((level) => {
        glowEl.style.setProperty('--breath', level);
        return [Number(layer('::before').opacity), Number(layer('::after').opacity)];
      });
      return {
        animations: document
          .getAnimations()
          .filter((a) => a instanceof CSSAnimation && a.timeline === document.timeline)
          .map((a) => a.animationName),
        // The halos as the style sheet defines them, which the page's images of them stand in for.
        ...(() => {
          glowEl.removeAttribute('data-drawn');
          const halos = {
            soft: layer('::before').boxShadow === written('0 0 16px 2px #16b8a040'),
            peak: layer('::after').boxShadow === written('0 0 0 6px #16b8a01a, 0 0 34px 8px #16b8a080'),
          };
          glowEl.setAttribute('data-drawn', '');
          return halos;
        })(),
        drawn: glowEl.hasAttribute('data-drawn') && layer('::before').boxShadow === 'none',
        images: [layer('::before').backgroundImage, layer('::after').backgroundImage],
        levels,
        crossFade,
      };
    });
    // Nothing animates by the clock in the style sheet while connected: that would wake the view every frame.
    check(glow.animations.length === 0, `animations while connected: ${glow.animations}`);
    check(glow.soft && glow.peak, 'the halos are not the soft halo and the solid ring with the wide blur');
    check(
      glow.drawn && glow.images.every((image) => image.startsWith('url("data:image/png')),
      `the halos are not drawn into images: ${glow.drawn} ${glow.images.map((i) => i.slice(0, 40))}`,
    );
    // Each image looks as its halo drawn by the style sheet: both on black, pixel by pixel.
    const around = { x: 40, y: 40, width: 280, height: 280 };
    const pictured = async (style) => {
      await page.evaluate((css) => {
        const stage = document.createElement('div');
        stage.id = 'halo-stage';
        stage.style.cssText = 'position:fixed;inset:0;background:#000;z-index:1000';
        const probe = document.createElement('div');
        probe.style.cssText = `position:absolute;${css}`;
        stage.append(probe);
        document.body.append(stage);
      }, style);
      const png = await page.screenshot({ clip: around });
      await page.evaluate(() => document.getElementById('halo-stage').remove());
      return `data:image/png;base64,${png.toString('base64')}`;
    };
    const difference = (a, b) =>
      page.evaluate(async ([first, second]) => {
        const pixels = async (url) => {
          const image = new Image();
          image.src = url;
          await image.decode();
          const canvas = document.createElement('canvas');
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          return context.getImageData(0, 0, image.width, image.height).data;
        };
        const [p, q] = [await pixels(first), await pixels(second)];
        let most = 0;
        let sum = 0;
        let lit = 0;
        let off = 0;
        for (let i = 0; i < p.length; i++) {
          const d = Math.abs(p[i] - q[i]);
          most = Math.max(most, d);
          sum += d;
          if (d > 4) off += 1;
          if (i % 4 !== 3 && p[i] > 8) lit += 1;
        }
        return { most, mean: sum / p.length, lit, off };
      }, [a, b]);
    const circle = 'left:96px;top:96px;width:168px;height:168px;border-radius:50%';
    const image = (url) => `left:48px;top:48px;width:264px;height:264px;background:${url} 0 0 / 100% 100% no-repeat`;
    for (const [name, shadow, url] of [
      ['soft halo', '0 0 16px 2px #16b8a040', glow.images[0]],
      ['ring with the wide blur', '0 0 0 6px #16b8a01a, 0 0 34px 8px #16b8a080', glow.images[1]],
    ]) {
      const seen = await difference(await pictured(`${circle};box-shadow:${shadow}`), await pictured(image(url)));
      // Alike but for a few pixels of the edges' smoothing (off: values more than 4 of 255 apart).
      check(
        seen.lit > 1000 && seen.off < seen.lit / 200 && seen.most <= 32 && seen.mean < 0.05,
        `the drawn ${name} differs: ${JSON.stringify(seen)}`,
      );
    }
    const cycle = ['0', '0.2', '0.4', '0.6', '0.8', '1', '0.8', '0.6', '0.4', '0.2'];
    const from = cycle.indexOf(glow.levels[0]);
    const expected = Array.from({ length: 11 }, (_, k) => cycle[(from + k) % cycle.length]);
    check(from >= 0 && glow.levels.join() === expected.join(), `one breath: ${glow.levels}`);
    const levels = [0, 0.2, 0.4, 0.6, 0.8, 1];
    check(
      glow.crossFade.every(([soft, peak], k) => Math.abs(peak - levels[k]) < 1e-6 && Math.abs(soft + peak - 1) < 1e-6),
      `cross-fade: ${JSON.stringify(glow.crossFade)}`,
    );

    const frame = () =>
      page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const layout = () =>
      page.evaluate(() => {
        const main = document.querySelector('.app__main');
        const box = main.getBoundingClientRect();
        return {
          header: document.querySelector('.app__header').getBoundingClientRect().bottom,
          mainTop: box.top,
          contentTop: box.top + parseFloat(getComputedStyle(main).paddingTop),
          mainBottom: box.bottom,
          button: document.querySelector('.cham').getBoundingClientRect().top,
          cover: Number(getComputedStyle(document.querySelector('.app__header'), '::before').opacity),
        };
      });
    const top = await layout();
    // The content starts 12px below the header and the button 4px into it, as ever; the main area itself reaches
    // far enough up for the whole halo (about 46px above the button).
    check(
      top.contentTop === top.header + 12 && top.button === top.contentTop + 4 && top.mainBottom === 600 - 14,
      `positions: ${JSON.stringify(top)}`,
    );
    check(top.mainTop <= top.button - 46 && top.cover === 0, `no room for the halo: ${JSON.stringify(top)}`);
    await shot(page, '17-connected-glow');
    // Scrolled, the cover hides what passes behind the header; back at the top it is gone again.
    await page.locator('.app__main').evaluate((m) => m.scrollTo(0, 40));
    await frame();
    const scrolled = await layout();
    check(scrolled.cover === 1, `content shows behind the header: ${JSON.stringify(scrolled)}`);
    await shot(page, '18-connected-scrolled');
    await page.locator('.app__main').evaluate((m) => m.scrollTo(0, 0));
    await frame();
    check((await layout()).cover === 0, 'the cover stays at the top');
    check(problems.length === 0, problems.join('\n'));
    await page.close();
  });
} finally {
  await browser.close();
  await server.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
