// Injected by scripts/bench-desktop: times one command through the bridge many times over, after the page has
// loaded, and hands the median to the benchmark through the shell's test report.
(() => {
  const COMMANDS = @COMMANDS@;
  // The page's clock is coarse (about 1 ms), so each sample is the mean of one batch of calls in a row.
  const BATCHES = 21;
  const BATCH = 25;
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  };
  const measure = async (command, args) => {
    const times = [];
    for (let b = 0; b < BATCHES; b++) {
      const started = performance.now();
      for (let i = 0; i < BATCH; i++) {
        try {
          await window.__TOLMAR__.invoke(command, args);
        } catch (error) {
          // a rejection is a round trip too
        }
      }
      times.push((performance.now() - started) / BATCH);
    }
    return median(times);
  };
  window.addEventListener('load', () => {
    setTimeout(async () => {
      for (const [command, args] of COMMANDS) {
        const ms = await measure(command, args);
        await window.__TOLMAR__.invoke('test:report', { text: `round-trip ${command} ${ms.toFixed(3)}` });
      }
      await window.__TOLMAR__.invoke('test:report', { text: 'done' });
    }, 1000);
  });
})();
