/** Writes text to the clipboard; true when the write went through. Failures are the caller's to ignore. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
