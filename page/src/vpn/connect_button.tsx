import { useEffect, useRef, type RefObject } from 'react';
import { MARK } from '../mark';

interface Props {
  connected: boolean;
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
}

/** Length of one breath of the connected glow. */
export const BREATH_CYCLE_MS = 2600;

/**
 * The connected glow's breath (chamBreathe): the share of the middle's halo (the solid ring with the wide blur)
 * against the soft halo of the start and end, ease-in-out from 0 to 1 at the middle of the cycle and back, in five
 * levels each way. Each level starts where the ease-in-out curve passes halfway to it: [start in ms, level].
 *
 * The page steps `--breath` on the glow by timer and the style sheet cross-fades the two halos by it. Where the
 * page is drawn in software each step repaints the glow, so a few steps, not one a frame; and not a style-sheet
 * animation, which keeps the web view waking every frame even when its value holds still.
 */
export const BREATH_STEPS: ReadonlyArray<readonly [number, number]> = [
  [0, 0],
  [286, 0.2],
  [494, 0.4],
  [650, 0.6],
  [806, 0.8],
  [1014, 1],
  [1586, 0.8],
  [1794, 0.6],
  [1950, 0.4],
  [2106, 0.2],
  [2314, 0],
];

/** The level of the breath `ms` into a cycle. */
export function breathLevel(ms: number): number {
  let step = BREATH_STEPS.length - 1;
  while (BREATH_STEPS[step][0] > ms) step -= 1;
  return BREATH_STEPS[step][1];
}

/** While `on`, steps `--breath` on the element through the cycle, again and again, from a start of its own. */
function useBreath(glow: RefObject<HTMLElement>, on: boolean) {
  useEffect(() => {
    const element = glow.current;
    if (!on || !element) return undefined;
    const started = performance.now();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = () => {
      // From the clock, not by counting timers, so late timers never stretch the cycle.
      const at = (performance.now() - started) % BREATH_CYCLE_MS;
      element.style.setProperty('--breath', String(breathLevel(at)));
      const next = BREATH_STEPS.find(([start]) => start > at)?.[0] ?? BREATH_CYCLE_MS;
      timer = setTimeout(step, next - at);
    };
    step();
    return () => {
      clearTimeout(timer);
      element.style.removeProperty('--breath');
    };
  }, [glow, on]);
}

/** The round button with the mark: off, busy (spinning ring) or on (breathing glow). */
export function ConnectButton({ connected, busy, disabled, onClick }: Props) {
  const state = busy ? 'cham--busy' : connected ? 'cham--on' : 'cham--off';
  const glow = useRef<HTMLSpanElement>(null);
  useBreath(glow, state === 'cham--on');
  return (
    <button type="button" className={`cham ${state}`} disabled={disabled || busy} aria-pressed={connected} onClick={onClick}>
      <span className="cham__glow" ref={glow} />
      <span className="cham__ring" />
      <img className="cham__img" src={MARK} alt="" draggable={false} />
    </button>
  );
}
