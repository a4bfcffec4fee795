import * as flags from 'country-flag-icons/react/3x2';

type FlagComponent = (props: Record<string, unknown>) => JSX.Element;

interface Props {
  code?: string | null;
  className?: string;
}

function findFlag(code: string): FlagComponent | undefined {
  // The set names regional flags with an underscore ("GB_ENG"); its default export is no flag.
  const name = code.replace(/-/g, '_');
  if (name === '' || name === 'DEFAULT' || !Object.prototype.hasOwnProperty.call(flags, name)) return undefined;
  return (flags as unknown as Record<string, FlagComponent>)[name];
}

/** A country's flag by its code, or a globe when the set has none. */
export function Flag({ code, className }: Props) {
  const upper = (code ?? '').toUpperCase();
  const Found = findFlag(upper);
  if (!Found) {
    return (
      <span className={className} aria-hidden="true">
        🌐
      </span>
    );
  }
  return <Found className={className} title={upper} preserveAspectRatio="xMidYMid slice" />;
}
