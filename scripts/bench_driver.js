// Injected by scripts/bench-desktop through TOLMAR_TEST_PAGE_SCRIPT. Once the page has loaded and settled it
// times each command of COMMANDS through the bridge many times over, then reports `settled` and holds still
// for a moment while the benchmark reads the memory figures. Given an account NUMBER (the program's runs) it
// then signs in and connects through the page as a user would, reports `connected` with the times of the page's
// connect_tunnel call, holds the connection for HOLD_MS while the benchmark reads the CPU time, disconnects and signs out.
// Every finding goes to the benchmark through the shell's test report; the last one is `done`.
(() => {
  const COMMANDS = @COMMANDS@;
  const NUMBER = '@NUMBER@';
  const HOLD_MS = @HOLD_MS@;
  // The page's clock is coarse (about 1 ms), so each sample is the mean of one batch of calls in a row.
  const BATCHES = 21;
  const BATCH = 25;
  // Long enough for the benchmark to read the memory of four processes.
  const MEMORY_PAUSE_MS = 2000;

  const shell = window.__TOLMAR__;
  const report = (text) => shell.invoke('test:report', { text });
  const epochMs = () => performance.timeOrigin + performance.now();
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const wait = (predicate, ms = 60000) =>
    new Promise((resolve, reject) => {
      const started = Date.now();
      const tick = () => {
        const value = predicate();
        if (value) return resolve(value);
        if (Date.now() - started > ms) return reject(new Error('timed out'));
        setTimeout(tick, 50);
      };
      tick();
    });
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  };

  // A program run starts signed out with no tunnel, whatever an earlier run left behind: the page's own calls wait
  // for a sign-out first (which also takes any tunnel down).
  const original = shell.invoke;
  const clean = NUMBER === '' ? Promise.resolve() : original('logout', {}).catch(() => {});
  // The page's own connect_tunnel call, seen from inside the bridge: when it left and when its answer came.
  let connectCall = null;
  shell.invoke = (cmd, args) => {
    if (cmd !== 'connect_tunnel') return clean.then(() => original(cmd, args));
    const call = { started: epochMs(), answered: null };
    connectCall = call;
    const answer = clean.then(() => original(cmd, args));
    const noteEnd = () => {
      call.answered = epochMs();
    };
    answer.then(noteEnd, noteEnd);
    return answer;
  };

  const measure = async (command, args) => {
    const times = [];
    for (let b = 0; b < BATCHES; b++) {
      const started = performance.now();
      for (let i = 0; i < BATCH; i++) {
        try {
          await original(command, args);
        } catch (error) {
          // a rejection is a round trip too
        }
      }
      times.push((performance.now() - started) / BATCH);
    }
    return median(times);
  };

  const type = (input, text) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const ready = (button) => button && !button.disabled;
  const connectButton = () => document.querySelector('button.cham');
  const pressed = (value) => {
    const b = connectButton();
    return ready(b) && b.getAttribute('aria-pressed') === String(value);
  };

  const connect = async () => {
    const haveNumber = await wait(() => document.querySelector('.onboarding button.btn--ghost'));
    haveNumber.click();
    type(await wait(() => document.querySelector('.onboarding input.field__input')), NUMBER);
    const submit = await wait(() => {
      const b = document.querySelector('.onboarding form button[type=submit]');
      return ready(b) ? b : null;
    });
    submit.click();
    const button = await wait(() => (ready(connectButton()) && document.querySelector('.picker__name') ? connectButton() : null));
    await pause(500);
    button.click();
    await wait(() => pressed(true) && connectCall && connectCall.answered !== null);
    await report(`connected ${connectCall.started.toFixed(3)} ${connectCall.answered.toFixed(3)}`);
    await pause(HOLD_MS);
    connectButton().click();
    await wait(() => pressed(false));
    await original('logout', {});
  };

  window.addEventListener('load', () => {
    setTimeout(async () => {
      try {
        for (const [command, args] of COMMANDS) {
          const ms = await measure(command, args);
          await report(`round-trip ${command} ${ms.toFixed(3)}`);
        }
        await report('settled');
        await pause(MEMORY_PAUSE_MS);
        if (NUMBER !== '') await connect();
      } catch (error) {
        await report(`failed ${error}`);
      }
      await report('done');
    }, 1000);
  });
})();
