const RATE_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s'];

/** A rate in bytes per second as "1.5 KB/s"; steps of 1024, one decimal below 10 outside bytes. */
export function formatRate(bytesPerSecond: number): string {
  let value = bytesPerSecond > 0 ? bytesPerSecond : 0;
  let unit = 0;
  while (value >= 1024 && unit < RATE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value < 10 && unit > 0 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return `${number} ${RATE_UNITS[unit]}`;
}

/** Groups of four characters separated by single blanks, none trailing. Display only. */
export function formatAccountNumber(text: string): string {
  return text.replace(/([\s\S]{4})/g, '$1 ').trim();
}

/** The local calendar date in the web view's own locale with the month's name, or the text itself. */
export function formatDate(text: string): string {
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return text;
  return when.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
}
