import { render } from '@testing-library/react';
import * as setComponents from 'country-flag-icons/react/3x2';
import { describe, expect, it } from 'vitest';
import { Flag } from './flag';

type Component = (props: Record<string, unknown>) => JSX.Element;

/** An element as a plain tree: name, namespace, sorted attributes, children; white space between elements dropped. */
function shape(node: Node): unknown {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent!.trim();
  const element = node as Element;
  return {
    name: element.localName,
    namespace: element.namespaceURI,
    attributes: [...element.attributes].map((a) => `${a.name}=${a.value}`).sort(),
    children: [...element.childNodes].map(shape).filter((child) => child !== ''),
  };
}

describe('Flag', () => {
  it.each([
    ['pt', 'PT'],
    ['De', 'DE'],
    ['gb-eng', 'GB-ENG'],
    ['GB_sct', 'GB_SCT'],
  ])('draws the flag of %s titled %s', (code, title) => {
    const { container } = render(<Flag code={code} className="flag" />);
    const svg = container.querySelector('svg.flag')!;
    expect(svg.firstElementChild!.localName).toBe('title');
    expect(svg.querySelector('title')!.textContent).toBe(title);
    expect(svg.getAttribute('preserveAspectRatio')).toBe('xMidYMid slice');
  });

  it.each([['zz'], [''], [undefined], [null], ['default'], ['DEFAULT'], ['__proto__'], ['constructor'], ['p t']])(
    'shows a globe for %j',
    (code) => {
      const { container } = render(<Flag code={code} className="flag" />);
      expect(container.querySelector('svg')).toBeNull();
      const span = container.querySelector('span.flag')!;
      expect(span.textContent).toBe('🌐');
      expect(span.getAttribute('aria-hidden')).toBe('true');
    },
  );

  it("draws every flag of the set exactly as the set's own component does", () => {
    const names = Object.keys(setComponents).filter((name) => name !== 'default');
    expect(names.length).toBeGreaterThan(250);
    const codes = names.map((name) => name.replace('_', '-'));
    const components = names.map((name) => (setComponents as unknown as Record<string, Component>)[name]);
    const expected = render(
      <>
        {components.map((Drawn, i) => (
          <Drawn key={codes[i]} className="flag" title={codes[i]} preserveAspectRatio="xMidYMid slice" />
        ))}
      </>,
    ).container.children;
    const actual = render(
      <>
        {codes.map((code) => (
          <Flag key={code} code={code.toLowerCase()} className="flag" />
        ))}
      </>,
    ).container.children;
    expect(actual.length).toBe(names.length);
    names.forEach((name, i) => expect(shape(actual[i]), name).toEqual(shape(expected[i])));
  });
});
