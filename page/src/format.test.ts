import { describe, expect, it } from 'vitest';
import { formatAccountNumber, formatDate, formatRate } from './format';

describe('formatRate', () => {
  it.each([
    [0, '0 B/s'],
    [-5, '0 B/s'],
    [Number.NaN, '0 B/s'],
    [1023, '1023 B/s'],
    [1023.5, '1024 B/s'],
    [1024, '1.0 KB/s'],
    [1536, '1.5 KB/s'],
    [10239, '10.0 KB/s'],
    [10240, '10 KB/s'],
    [1048575, '1024 KB/s'],
    [1048576, '1.0 MB/s'],
    [5.25 * 1024 * 1024, '5.3 MB/s'],
    [1024 ** 3, '1.0 GB/s'],
    [1024 ** 4, '1024 GB/s'],
    [3 * 1024 ** 4, '3072 GB/s'],
  ])('%s bytes per second gives %s', (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });
});

describe('formatAccountNumber', () => {
  it.each([
    ['1234567812345670', '1234 5678 1234 5670'],
    ['123456781234567', '1234 5678 1234 567'],
    ['12345678', '1234 5678'],
    ['12', '12'],
    ['', ''],
  ])('%j shows as %j', (text, shown) => {
    expect(formatAccountNumber(text)).toBe(shown);
  });
});

describe('formatDate', () => {
  it('gives a text that is not a date back unchanged', () => {
    expect(formatDate('next tuesday-ish')).toBe('next tuesday-ish');
    expect(formatDate('')).toBe('');
  });

  it('writes a date with the long month name of the default locale', () => {
    const expected = new Date(2027, 2, 14, 12).toLocaleDateString(undefined, {
      year: 'numeric',
      month: 'long',
      day: 'numeric',
    });
    expect(formatDate('2027-03-14T12:00:00')).toBe(expected);
    expect(expected).toMatch(/2027/);
    expect(expected).toMatch(/14/);
  });
});
