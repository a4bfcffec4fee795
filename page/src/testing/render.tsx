import { act } from '@testing-library/react';
import { vi } from 'vitest';
import type { ReferralStatus, Server, StatusResult, TunnelStatus } from '../commands';
import { FakeShell } from './fake_shell';

export const ACTIVE: StatusResult = {
  account_id: 'acc_1',
  valid_until: '2027-03-14T12:00:00Z',
  active: true,
  last_payment_at: '2026-12-01T09:30:00Z',
};

export const SERVERS: Server[] = [
  { id: 'pt-1', name: 'Portugal', country_code: 'pt', city: 'Lisbon', tor: false },
  { id: 'ch-tor', name: 'Switzerland', country_code: 'ch', city: 'Zurich', tor: true },
];

export const DOWN: TunnelStatus = {
  connected: false,
  server_id: null,
  server_name: null,
  assigned_ip: null,
  kill_switch: false,
};

export const up = (over: Partial<TunnelStatus> = {}): TunnelStatus => ({
  connected: true,
  server_id: 'pt-1',
  server_name: 'Portugal',
  assigned_ip: '10.64.0.2/32',
  kill_switch: true,
  ...over,
});

export const REFERRAL: ReferralStatus = { referral_code: 'CODE7', redemptions: 7, rewards: [] };

/** A fake shell with a quiet native side: no session, two servers, tunnel down. */
export function quietShell(): FakeShell {
  return new FakeShell()
    .answer('session_status', null)
    .answer('list_servers', SERVERS)
    .answer('tunnel_status', DOWN)
    .answer('set_vpn_state', null)
    .answer('referral_status', REFERRAL)
    .answer('tunnel_stats', null)
    .answer('logout', null)
    .answer('vpn_diagnostics', 'report')
    .install();
}

/** A clipboard whose writes succeed (or fail); returns the write mock. */
export function mockClipboard(succeeds = true) {
  const writeText = vi.fn((_text: string) => (succeeds ? Promise.resolve() : Promise.reject(new Error('denied'))));
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  return writeText;
}

/** Runs fake timers forward and lets the answers that became due settle. */
export async function advance(ms: number): Promise<void> {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}
