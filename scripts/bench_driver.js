// Injected by scripts/bench-desktop through TOLMAR_TEST_PAGE_SCRIPT. Once the page shows its first screen and has
// settled it reports `settled` and holds still for a moment while the benchmark reads the memory figures; it
// reports `steady` STEADY_MS after the first screen and holds still again for a second reading, then reports
// `resting` and rests on that screen while the benchmark measures the CPU time: the baseline for HOLD_MS
// with its window shown; the program (given an account NUMBER) until the benchmark has hidden its window and
// shown it again, which the page sees as its visibility. Then it times each command of COMMANDS through the
// bridge many times over and reports `ready`. The program's page then signs in and connects as a user would,
// reports `connected` with the times of the page's connect_tunnel call, and once the window is hidden again (the
// connected measurement is over) disconnects, signs out and reports `done`; the baseline's stays still.
// While the benchmark measures, no timer of this script runs but one timeout: the waits for the window are
// visibility events. Every finding goes to the benchmark through the shell's test report.
(() => {
  const COMMANDS = @COMMANDS@;
  const NUMBER = '@NUMBER@';
  // What marks the first screen as shown.
  const FIRST_SCREEN = '@FIRST_SCREEN@';
  // The baseline's rest on its first screen, while the benchmark measures its CPU time with the window shown.
  const HOLD_MS = @HOLD_MS@;
  // After the first screen is in the document: its image decoded and drawn, the page's start-up calls answered.
  const SETTLE_MS = 1500;
  // The page's clock is coarse (about 1 ms), so each sample is the mean of one batch of calls in a row.
  const BATCHES = 21;
  const BATCH = 25;
  // Long enough for the benchmark to read the memory of four processes.
  const MEMORY_PAUSE_MS = 2000;
  // The second reading, once the processes have given back what start-up left behind (the program's web process
  // gives back some 2 MB about 8 s after its start, its UI process some 1 MB after about 20 s).
  const STEADY_MS = 25000;
  // Bound of each wait for the benchmark to show or hide the window (its measurement windows are shorter).
  const VISIBILITY_WAIT_MS = 600000;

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
  const visibility = (state) =>
    new Promise((resolve, reject) => {
      if (document.visibilityState === state) return resolve();
      const timer = setTimeout(() => {
        document.removeEventListener('visibilitychange', seen);
        reject(new Error(`the window did not become ${state}`));
      }, VISIBILITY_WAIT_MS);
      const seen = () => {
        if (document.visibilityState !== state) return;
        clearTimeout(timer);
        document.removeEventListener('visibilitychange', seen);
        resolve();
      };
      document.addEventListener('visibilitychange', seen);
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
  };

  const disconnect = async () => {
    connectButton().click();
    await wait(() => pressed(false));
    await original('logout', {});
  };

  window.addEventListener('load', async () => {
    try {
      await wait(() => document.querySelector(FIRST_SCREEN));
      const shown = Date.now();
      await pause(SETTLE_MS);
      await report('settled');
      await pause(MEMORY_PAUSE_MS);
      await pause(Math.max(0, shown + STEADY_MS - Date.now()));
      await report('steady');
      await pause(MEMORY_PAUSE_MS);
      // The first screen at rest: the baseline shown, the program hidden (and then shown again).
      await report('resting');
      if (NUMBER === '') {
        await pause(HOLD_MS);
      } else {
        await visibility('hidden');
        await visibility('visible');
      }
      for (const [command, args] of COMMANDS) {
        const ms = await measure(command, args);
        await report(`round-trip ${command} ${ms.toFixed(3)}`);
      }
      await report('ready');
      if (NUMBER === '') return;
      await connect();
      await visibility('hidden');
      await disconnect();
    } catch (error) {
      await report(`failed ${error}`);
    }
    await report('done');
  });
})();
