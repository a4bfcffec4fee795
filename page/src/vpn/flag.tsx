import { flagDrawing } from 'virtual:flag-drawings';

interface Props {
  code?: string | null;
  className?: string;
}

/** A country's flag by its code, or a globe when the set has none. */
export function Flag({ code, className }: Props) {
  const upper = (code ?? '').toUpperCase();
  // The set names regional flags with an underscore ("GB_ENG").
  const drawing = flagDrawing(upper.replace(/-/g, '_'));
  if (!drawing) {
    return (
      <span className={className} aria-hidden="true">
        🌐
      </span>
    );
  }
  const [viewBox, markup] = drawing;
  // A found code holds only letters, "-" and "_", so it can stand in the markup as the title.
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox={viewBox}
      className={className}
      preserveAspectRatio="xMidYMid slice"
      dangerouslySetInnerHTML={{ __html: `<title>${upper}</title>${markup}` }}
    />
  );
}
