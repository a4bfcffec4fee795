// Injected into the page by scripts/e2e (through TOLMAR_TEST_PAGE_SCRIPT): once the window has been hidden and
// shown again, signs in with the number below through the onboarding form, connects with the connect button,
// waits, disconnects, connects once more (kill switch on), and confirms the quit dialog when the program asks.
// It only clicks and types what a user would; the native side does the rest.
(() => {
  const NUMBER = '@NUMBER@';
  const HOLD_CONNECTED_MS = 6000;
  const wait = (predicate, ms = 60000) =>
    new Promise((resolve, reject) => {
      const started = Date.now();
      const tick = () => {
        const value = predicate();
        if (value) return resolve(value);
        if (Date.now() - started > ms) return reject(new Error('timed out'));
        setTimeout(tick, 100);
      };
      tick();
    });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const type = (input, text) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const ready = (button) => button && !button.disabled;
  let hiddenOnce = false;
  let shownAgain = false;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') hiddenOnce = true;
    else if (hiddenOnce) shownAgain = true;
  });
  const run = async () => {
    await wait(() => shownAgain, 120000);
    const haveNumber = await wait(() => {
      const buttons = document.querySelectorAll('.onboarding button.btn--ghost');
      return buttons.length ? buttons[0] : null;
    });
    haveNumber.click();
    const input = await wait(() => document.querySelector('.onboarding input.field__input'));
    type(input, NUMBER);
    const submit = await wait(() => {
      const b = document.querySelector('.onboarding form button[type=submit]');
      return ready(b) ? b : null;
    });
    submit.click();
    const connect = await wait(() => {
      const b = document.querySelector('button.cham');
      return ready(b) && document.querySelector('.picker__name') ? b : null;
    });
    await pause(1500); // lets the dashboard screenshot see the finished screen
    connect.click();
    await wait(() => {
      const b = document.querySelector('button.cham');
      return ready(b) && b.getAttribute('aria-pressed') === 'true';
    });
    await pause(HOLD_CONNECTED_MS);
    document.querySelector('button.cham').click();
    await wait(() => {
      const b = document.querySelector('button.cham');
      return ready(b) && b.getAttribute('aria-pressed') === 'false';
    });
    await pause(HOLD_CONNECTED_MS);
    document.querySelector('button.cham').click();
    await wait(() => {
      const b = document.querySelector('button.cham');
      return ready(b) && b.getAttribute('aria-pressed') === 'true';
    });
    const confirm = await wait(() => {
      const b = document.querySelector('.modal button.btn--danger-solid');
      return ready(b) ? b : null;
    }, 120000);
    await pause(20000); // lets the test see the dialog and that the program waits for the answer
    confirm.click();
  };
  run().catch(() => {});
})();
