import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Flag } from './flag';

describe('Flag', () => {
  it.each([
    ['pt', 'PT'],
    ['De', 'DE'],
    ['gb-eng', 'GB-ENG'],
  ])('draws the flag of %s titled %s', (code, title) => {
    const { container } = render(<Flag code={code} className="flag" />);
    const svg = container.querySelector('svg.flag')!;
    expect(svg.querySelector('title')!.textContent).toBe(title);
  });

  it.each([['zz'], [''], [undefined], ['default'], ['__proto__']])('shows a globe for %j', (code) => {
    const { container } = render(<Flag code={code} className="flag" />);
    const span = container.querySelector('span.flag')!;
    expect(span.textContent).toBe('🌐');
    expect(span.getAttribute('aria-hidden')).toBe('true');
  });
});
