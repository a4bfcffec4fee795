import type { ReferralStatus } from '../commands';

// The last referral status received, kept for the page's lifetime so a remounted card shows it at once.
// It belongs to the account it was fetched for and is never shown to another one.
let remembered: { accountId: string; status: ReferralStatus } | null = null;

export function rememberReferral(accountId: string, status: ReferralStatus): void {
  remembered = { accountId, status };
}

/** The remembered status when it was fetched for this account, else null. */
export function rememberedReferral(accountId: string): ReferralStatus | null {
  return remembered !== null && remembered.accountId === accountId ? remembered.status : null;
}

/** Forgets the remembered status (at sign-out). */
export function forgetReferral(): void {
  remembered = null;
}
