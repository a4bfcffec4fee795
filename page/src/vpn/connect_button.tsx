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
 * animation, which keeps the web view waking every frame even when its value holds still. Blurring the halos'
 * shadows is most of a repaint's cost, so where it can the page draws each halo once into an image (`drawHalo`)
 * and the steps only paint the two images.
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

/** Room around the glow for the halos (as in the style sheet): the widest halo's spread and blur radius and a
 * little more. */
export const HALO_MARGIN = 48;
/** The glow's diameter: the button and 8px on every side. */
const GLOW_SIZE = 168;

interface Shadow {
  spread: number;
  blur: number;
  color: string;
}

/** The two ends of the breath, as the box shadows of the glow (first listed on top). */
export const HALO_START: readonly Shadow[] = [{ spread: 2, blur: 16, color: '#16b8a040' }];
export const HALO_MIDDLE: readonly Shadow[] = [
  { spread: 6, blur: 0, color: '#16b8a01a' },
  { spread: 8, blur: 34, color: '#16b8a080' },
];

/**
 * The outer shadows of the round glow drawn once into an image, as the style sheet's box shadows draw them: each
 * shadow of the circle widened by its spread and blurred (deviation half the blur radius), the glow itself left
 * clear. Null where the page has no canvas to draw with.
 */
export function drawHalo(shadows: readonly Shadow[], scale = window.devicePixelRatio || 1): string | null {
  const size = GLOW_SIZE + 2 * HALO_MARGIN;
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(size * scale);
  canvas.height = canvas.width;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = canvas.getContext('2d');
  } catch {
    return null;
  }
  if (!context) return null;
  context.scale(canvas.width / size, canvas.height / size);
  const centre = size / 2;
  // The shape itself is drawn far off to the left; only its shadow lands on the image.
  const away = 4 * size;
  for (const shadow of [...shadows].reverse()) {
    context.save();
    context.shadowColor = shadow.color;
    context.shadowBlur = shadow.blur * (canvas.width / size);
    context.shadowOffsetX = away * (canvas.width / size);
    context.fillStyle = '#000';
    context.beginPath();
    context.arc(centre - away, centre, GLOW_SIZE / 2 + shadow.spread, 0, 2 * Math.PI);
    context.fill();
    context.restore();
  }
  context.globalCompositeOperation = 'destination-out';
  context.beginPath();
  context.arc(centre, centre, GLOW_SIZE / 2, 0, 2 * Math.PI);
  context.fill();
  try {
    return canvas.toDataURL('image/png');
  } catch {
    return null;
  }
}

let halos: { start: string; middle: string } | undefined;

/** The two halos as images, drawn once for the page's life; null where they cannot be drawn. */
function haloImages() {
  if (halos === undefined) {
    const start = drawHalo(HALO_START);
    const middle = start === null ? null : drawHalo(HALO_MIDDLE);
    if (start === null || middle === null) return null;
    halos = { start, middle };
  }
  return halos;
}

/**
 * While `on`, steps `--breath` on the element through the cycle, again and again, from a start of its own. The
 * halos drawn into images stay on the element once it has them.
 */
function useBreath(glow: RefObject<HTMLElement>, on: boolean) {
  useEffect(() => {
    const element = glow.current;
    if (!on || !element) return undefined;
    const images = haloImages();
    if (images) {
      element.style.setProperty('--halo-start', `url("${images.start}")`);
      element.style.setProperty('--halo-middle', `url("${images.middle}")`);
      element.dataset.drawn = '';
    }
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
