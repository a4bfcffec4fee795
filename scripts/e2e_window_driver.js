// Injected into every document of the page by scripts/e2e-window (through TOLMAR_TEST_PAGE_SCRIPT). It reports
// what the page sees through the shell's test report and acts only as a user would, except for the three
// login calls whose rejections it writes back as JSON text.
//   document                    every new document (start-up, and the reload after the web process ended)
//   order <json>                JSON.stringify of a login rejection, three times
//   input <x> <y>               the account-number field is shown at (x, y) of the window; the driver waits
//                               until the test types "go" into it, then signs in and connects
//   connected                   the connect button shows the connection (once a document)
//   dialog <x> <y>              the quit confirmation is shown, its confirm button at (x, y)
(() => {
  const NUMBER = '@NUMBER@';
  const UNKNOWN = '@UNKNOWN@'; // a well-formed number that no account has
  const report = (text) => window.__TOLMAR__.invoke('test:report', { text });
  const wait = (predicate, ms = 90000) =>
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
  const type = (input, text) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const centre = (element) => {
    const r = element.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const ready = (button) => button && !button.disabled;
  const connected = () => {
    const b = document.querySelector('button.cham');
    return ready(b) && b.getAttribute('aria-pressed') === 'true' ? b : null;
  };

  const signInAndConnect = async () => {
    for (let i = 0; i < 3; i++) {
      try {
        await window.__TOLMAR__.invoke('login', { number: UNKNOWN });
        await report('order resolved');
      } catch (error) {
        await report(`order ${JSON.stringify(error)}`);
      }
    }
    const haveNumber = await wait(() => document.querySelector('.onboarding button.btn--ghost'));
    haveNumber.click();
    const input = await wait(() => document.querySelector('.onboarding input.field__input'));
    await report(`input ${centre(input)}`);
    await wait(() => input.value === 'go', 240000);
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
    connect.click();
  };

  // A document that starts signed in and connected (after a reload) only shows the connection.
  const showConnection = async () => {
    await wait(connected);
    await report('connected');
    const confirm = await wait(() => {
      const b = document.querySelector('.modal button.btn--danger-solid');
      return ready(b) && document.visibilityState === 'visible' ? b : null;
    }, 240000);
    await report(`dialog ${centre(confirm)}`);
  };

  const run = async () => {
    await report('document');
    const start = await wait(() => document.querySelector('.onboarding') || document.querySelector('button.cham'));
    if (start.matches('.onboarding')) {
      await signInAndConnect();
    }
    await showConnection();
  };
  window.addEventListener('DOMContentLoaded', () => {
    run().catch((error) => report(`driver failed: ${error}`));
  });
})();
