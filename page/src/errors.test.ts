import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

const FALLBACK = 'Ocorreu um erro inesperado.';

describe('errorText', () => {
  it.each([
    ['an AppError object', { code: 'account_inactive', message: 'account is not active' }, 'account is not active'],
    ['an exception', new Error('boom'), 'boom'],
    ['an exception that also has a code', Object.assign(new Error('coded'), { code: 'x' }), 'coded'],
    ['a plain text from the shell', 'invalid args `number` for command `login`', FALLBACK],
    ['null', null, FALLBACK],
    ['undefined', undefined, FALLBACK],
    ['a message without a code', { message: 'half' }, FALLBACK],
    ['a code without a message', { code: 'network_error' }, FALLBACK],
    ['a number', 42, FALLBACK],
  ])('%s', (_name, rejection, text) => {
    expect(errorText(rejection)).toBe(text);
  });
});
