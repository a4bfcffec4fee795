// Injected into the page by scripts/e2e (through TOLMAR_TEST_PAGE_SCRIPT). It plays the user: once the window
// has been hidden and shown again it signs in with the number below through the onboarding form; then, one step
// at a time, it connects, disconnects, connects again (kill switch on, the default) and confirms the quit
// dialog. It only clicks, types and reads what a user would; the native side does the rest.
//
// The script sets the pace: the driver takes a step only when the script gives the go for it, after checking
// the state the step before left. Both directions go through the test report channel:
//   driver to script: `test:report` lines on the program's standard error, "test-report: <text>":
//     "wait STEP"        ready for STEP, waiting for its go
//     "go STEP"          the go for STEP arrived; the step begins
//     "done STEP [DETAIL]" the step is finished (for a connection, DETAIL is the address the page shows)
//     "gave-up STEP: WHY" the driver stopped (a wait ran out, or something failed)
//     "stray-go WHAT"    a go click for a step that was not awaited (ignored)
//   script to driver: a click in the page's top strip (y below GO_TOP), at the step's own place:
//     x = GO_LEFT + GO_WIDTH * (index of the step in STEPS) + GO_WIDTH / 2.
//     Every event of such a click is swallowed before the page sees it, and a repeated click is harmless.
(() => {
  const NUMBER = '@NUMBER@';
  const STEPS = ['connect', 'disconnect', 'reconnect', 'quit', 'confirm'];
  const GO_TOP = 8;
  const GO_LEFT = 200;
  const GO_WIDTH = 16;
  // The driver's own bounds lie above the script's, so that normally the script is the one that gives up.
  const GO_WAIT_MS = 900000;
  const STATE_WAIT_MS = 300000;

  const report = async (text) => {
    try {
      await window.__TOLMAR__.invoke('test:report', { text });
    } catch (error) {
      // nothing more to tell anyone
    }
  };
  const wait = (what, predicate, ms = STATE_WAIT_MS) =>
    new Promise((resolve, reject) => {
      const started = Date.now();
      const tick = () => {
        const value = predicate();
        if (value) return resolve(value);
        if (Date.now() - started > ms) return reject(new Error(`no ${what} within ${ms / 1000} s`));
        setTimeout(tick, 100);
      };
      tick();
    });

  // Go clicks.
  const inGoStrip = (event) => event.clientY < GO_TOP && event.clientX >= GO_LEFT;
  const goStep = (event) => STEPS[Math.floor((event.clientX - GO_LEFT) / GO_WIDTH)] ?? null;
  let awaited = null;
  let goArrived = null;
  const swallow = (event) => {
    if (!inGoStrip(event)) return false;
    event.preventDefault();
    event.stopImmediatePropagation();
    return true;
  };
  for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'auxclick', 'dblclick', 'contextmenu']) {
    window.addEventListener(type, swallow, true);
  }
  window.addEventListener(
    'click',
    (event) => {
      if (!swallow(event)) return;
      const step = goStep(event);
      if (step !== null && step === awaited) {
        awaited = null;
        goArrived();
      } else {
        report(`stray-go ${step ?? `x=${event.clientX}`}`);
      }
    },
    true,
  );
  const go = async (step) => {
    const arrived = new Promise((resolve) => {
      goArrived = resolve;
    });
    awaited = step;
    await report(`wait ${step}`);
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no go within ${GO_WAIT_MS / 1000} s`)), GO_WAIT_MS);
    });
    try {
      await Promise.race([arrived, limit]);
    } finally {
      clearTimeout(timer);
      awaited = null;
    }
    await report(`go ${step}`);
  };

  // What the page shows.
  const type = (input, text) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const ready = (button) => button && !button.disabled;
  const connectButton = () => document.querySelector('button.cham');
  // The connected state with the address the page shows beside the server ("· 10.64.0.2").
  const connectedAddress = () => {
    const b = connectButton();
    const meta = document.querySelector('.vpn__meta .muted');
    const address = meta ? meta.textContent.replace('·', '').trim() : '';
    return ready(b) && b.getAttribute('aria-pressed') === 'true' && address !== '' ? address : null;
  };
  const disconnected = () => {
    const b = connectButton();
    return ready(b) && b.getAttribute('aria-pressed') === 'false';
  };
  let hiddenOnce = false;
  let shownAgain = false;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') hiddenOnce = true;
    else if (hiddenOnce) shownAgain = true;
  });

  let step = 'sign-in';
  const run = async () => {
    await wait('showing of the window after it was hidden', () => shownAgain, GO_WAIT_MS);
    await report('go sign-in');
    const haveNumber = await wait('button "I already have an account number"', () => {
      const buttons = document.querySelectorAll('.onboarding button.btn--ghost');
      return buttons.length ? buttons[0] : null;
    });
    haveNumber.click();
    const input = await wait('account number field', () => document.querySelector('.onboarding input.field__input'));
    type(input, NUMBER);
    const submit = await wait('enabled sign-in button', () => {
      const b = document.querySelector('.onboarding form button[type=submit]');
      return ready(b) ? b : null;
    });
    submit.click();
    await wait('dashboard with a server and an enabled connect button', () =>
      disconnected() && document.querySelector('.picker__name'),
    );
    await report('done sign-in');

    step = 'connect';
    await go(step);
    connectButton().click();
    await report(`done connect ${await wait('connection', connectedAddress)}`);

    step = 'disconnect';
    await go(step);
    connectButton().click();
    await wait('disconnection', disconnected);
    await report('done disconnect');

    step = 'reconnect';
    await go(step);
    connectButton().click();
    await report(`done reconnect ${await wait('second connection', connectedAddress)}`);

    // The script asks the program to quit through the tray menu after this go; the program asks the page.
    step = 'quit';
    await go(step);
    const confirm = await wait('quit dialog', () => {
      const b = document.querySelector('.modal button.btn--danger-solid');
      return ready(b) ? b : null;
    });
    await report('done quit');

    step = 'confirm';
    await go(step);
    // Reported before the click: confirming ends the program, which may then not hear another report.
    await report('done confirm');
    confirm.click();
  };
  run().catch((error) => report(`gave-up ${step}: ${error && error.message ? error.message : error}`));
})();
