const FALLBACK = 'Ocorreu um erro inesperado.';

/** Display text of a rejected command: the native message, an exception's message, or a fixed fallback. */
export function errorText(rejection: unknown): string {
  if (typeof rejection === 'object' && rejection !== null && 'code' in rejection && 'message' in rejection) {
    return String((rejection as { message: unknown }).message);
  }
  if (rejection instanceof Error) return rejection.message;
  return FALLBACK;
}
