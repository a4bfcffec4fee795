import type { ReferralStatus } from '../commands';

// The last referral status received, kept for the page's lifetime so a remounted card shows it at once.
// It belongs to the account it was fetched for and is never shown to another one. Sign-out forgets it,
// and an answer to a request sent before that sign-out is not remembered afterwards.
let remembered: { accountId: string; status: ReferralStatus } | null = null;
let epoch = 0;

/** A token for a request about to be sent; remembering its answer fails once a sign-out came between. */
export function referralEpoch(): number {
  return epoch;
}

export function rememberReferral(accountId: string, status: ReferralStatus, sentIn: number): void {
  if (sentIn === epoch) remembered = { accountId, status };
}

/** The remembered status when it was fetched for this account, else null. */
export function rememberedReferral(accountId: string): ReferralStatus | null {
  return remembered !== null && remembered.accountId === accountId ? remembered.status : null;
}

/** Forgets the remembered status (at sign-out). */
export function forgetReferral(): void {
  remembered = null;
  epoch += 1;
}
