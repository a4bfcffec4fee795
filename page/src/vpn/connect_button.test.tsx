import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { advance } from '../testing/render';
import { BREATH_CYCLE_MS, breathLevel, ConnectButton, HALO_MARGIN } from './connect_button';

const glow = () => document.querySelector<HTMLElement>('.cham__glow')!;
const breath = () => glow().style.getPropertyValue('--breath');

// CSS ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at time fraction x (solved by bisection).
function easeInOut(x: number): number {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i++) {
    const s = (lo + hi) / 2;
    if (3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s < x) lo = s;
    else hi = s;
  }
  const s = (lo + hi) / 2;
  return 3 * (1 - s) * s * s + s * s * s;
}

describe('the breath of the connected glow', () => {
  it('follows the ease-in-out curve there and back, within half a level, symmetric about the middle', () => {
    const levels = new Set<number>();
    // Odd times: every step starts at an even one.
    for (let ms = 1; ms < BREATH_CYCLE_MS; ms += 2) {
      const half = BREATH_CYCLE_MS / 2;
      const curve = easeInOut(ms <= half ? ms / half : (BREATH_CYCLE_MS - ms) / half);
      expect(Math.abs(breathLevel(ms) - curve), `at ${ms} ms`).toBeLessThanOrEqual(0.1 + 1e-3);
      expect(breathLevel(BREATH_CYCLE_MS - ms), `at ${ms} ms from the end`).toBe(breathLevel(ms));
      levels.add(breathLevel(ms));
    }
    expect([...levels].sort()).toEqual([0, 0.2, 0.4, 0.6, 0.8, 1]);
    expect([breathLevel(0), breathLevel(BREATH_CYCLE_MS / 2)]).toEqual([0, 1]);
  });

  it('steps --breath on the glow while on, cycle after cycle, from when it came on', async () => {
    vi.useFakeTimers();
    render(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    expect(document.querySelector('.cham')!.className).toBe('cham cham--on');
    const seen: Array<[number, string]> = [];
    let now = 0;
    for (const [ms] of [[0], [285], [286], [1013], [1014], [1585], [1586], [2313], [2314], [2599], [2600], [2886]] as const) {
      await advance(ms - now);
      now = ms;
      seen.push([ms, breath()]);
    }
    expect(seen).toEqual([
      [0, '0'],
      [285, '0'],
      [286, '0.2'],
      [1013, '0.8'],
      [1014, '1'],
      [1585, '1'],
      [1586, '0.8'],
      [2313, '0.2'],
      [2314, '0'],
      [2599, '0'],
      [2600, '0'],
      [2886, '0.2'],
    ]);
    // One timer at a time, for the next step only.
    expect(vi.getTimerCount()).toBe(1);
  });

  it.each([
    ['busy', { connected: true, busy: true }],
    ['off', { connected: false, busy: false }],
  ])('stops and leaves nothing behind once %s', async (_name, next) => {
    vi.useFakeTimers();
    const { rerender, unmount } = render(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    await advance(700);
    expect(breath()).toBe('0.6');
    rerender(<ConnectButton {...next} disabled={false} onClick={() => {}} />);
    expect(breath()).toBe('');
    expect(vi.getTimerCount()).toBe(0);
    await advance(BREATH_CYCLE_MS);
    expect(breath()).toBe('');
    rerender(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    expect(breath()).toBe('0');
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps the style sheet\'s shadows where the halos cannot be drawn', () => {
    render(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    expect(glow().hasAttribute('data-drawn')).toBe(false);
    expect(glow().style.getPropertyValue('--halo-start')).toBe('');
  });

  // Last: the images drawn here stay for the page's (the file's) life.
  it('draws each halo once, from the shadows of its end of the breath, and hands both to the glow', () => {
    const drawn: string[] = [];
    let images = 0;
    let radius = 0;
    let canvasWidth = 0;
    const context = {
      shadowColor: '',
      shadowBlur: 0,
      shadowOffsetX: 0,
      globalCompositeOperation: 'source-over',
      fillStyle: '',
      save() {},
      restore() {
        this.shadowColor = '';
        this.shadowBlur = 0;
        this.shadowOffsetX = 0;
      },
      scale() {},
      beginPath() {},
      arc(_x: number, _y: number, r: number) {
        radius = r;
      },
      fill() {
        drawn.push(
          this.globalCompositeOperation === 'destination-out'
            ? `clear ${radius}`
            : `${this.shadowColor} blur ${this.shadowBlur} radius ${radius}`,
        );
      },
    };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      canvasWidth = this.width;
      return context as unknown as CanvasRenderingContext2D;
    });
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => {
      images += 1;
      context.globalCompositeOperation = 'source-over';
      return `data:image/png;base64,${images}`;
    });
    const { rerender } = render(<ConnectButton connected={false} busy={false} disabled={false} onClick={() => {}} />);
    // Nothing is drawn before the glow is first on.
    expect(images).toBe(0);
    rerender(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    // The glow is 168px across; the shape of each shadow is widened by its spread; bottom shadow first.
    expect(drawn).toEqual([
      '#16b8a040 blur 16 radius 86',
      'clear 84',
      '#16b8a080 blur 34 radius 92',
      '#16b8a01a blur 0 radius 90',
      'clear 84',
    ]);
    expect(canvasWidth).toBe(168 + 2 * HALO_MARGIN);
    expect(glow().hasAttribute('data-drawn')).toBe(true);
    expect(glow().style.getPropertyValue('--halo-start')).toBe('url("data:image/png;base64,1")');
    expect(glow().style.getPropertyValue('--halo-middle')).toBe('url("data:image/png;base64,2")');
    rerender(<ConnectButton connected={false} busy={false} disabled={false} onClick={() => {}} />);
    rerender(<ConnectButton connected busy={false} disabled={false} onClick={() => {}} />);
    expect(images).toBe(2);
    expect(glow().hasAttribute('data-drawn')).toBe(true);
  });
});
