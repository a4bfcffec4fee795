import markUrl from './assets/tolmar-mark.png';

/** Address of the embedded mark image. */
export const MARK = markUrl;

export function Mark({ height = 32 }: { height?: number }) {
  return <img src={MARK} alt="TolmarVPN" style={{ height, width: 'auto', display: 'block' }} />;
}
