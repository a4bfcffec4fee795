import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dashboard } from '../dashboard/dashboard';
import { advance, ACTIVE, mockClipboard, quietShell, REFERRAL } from '../testing/render';
import { REFERRAL_LINK_BASE, ReferralCard, referralProgress } from './referral_card';
import { forgetReferral } from './referral_memory';

beforeEach(() => {
  forgetReferral();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const code = () => document.querySelector('.referral__codeValue')?.textContent ?? null;

describe('referral progress', () => {
  it.each([
    [0, 0, 0, 5],
    [7, 7, 2, 3],
    [10, 10, 0, 5],
    [4, 4, 4, 1],
    [-3, 0, 0, 5],
    [Number.NaN, 0, 0, 5],
    ['7', 0, 0, 5],
    [undefined, 0, 0, 5],
  ])('%s redemptions: count %s, progress %s, %s remaining', (redemptions, count, progress, remaining) => {
    expect(referralProgress(redemptions)).toEqual({ count, progress, remaining });
  });

  it('draws the bar, the count and what remains', async () => {
    quietShell().answer('referral_status', { ...REFERRAL, redemptions: 7 });
    render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    const bar = screen.getByRole('progressbar');
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')]).toEqual(['2', '0', '5']);
    expect((bar.firstChild as HTMLElement).style.width).toBe('40%');
    expect(document.querySelector('.referral__meta')!.textContent).toBe('7 confirmed referrals3 to your next free period');
  });
});

describe('referral card content', () => {
  it.each([
    ['no answer yet', null],
    ['an empty code', { ...REFERRAL, referral_code: '' }],
  ])('draws nothing for %s', async (_name, answer) => {
    const shell = quietShell();
    if (answer) shell.answer('referral_status', answer);
    else shell.hold('referral_status');
    const { container } = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    expect(container.innerHTML).toBe('');
  });

  it('shows the earn hint without reward codes and one row per code with its own copy feedback', async () => {
    const writeText = mockClipboard();
    const shell = quietShell().answer('referral_status', REFERRAL);
    const first = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    expect(screen.getByText('Earn a free period for every 5 friends who subscribe.').className).toBe('muted referral__hint');
    first.unmount();

    shell.answer('referral_status', { ...REFERRAL, rewards: ['FREE-A', 'FREE-B'] });
    render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    const rows = Array.from(document.querySelectorAll('.referral__rewards .idrow')) as HTMLElement[];
    expect(rows.map((r) => r.querySelector('.idrow__value')!.textContent)).toEqual(['FREE-A', 'FREE-B']);
    fireEvent.click(within(rows[1]).getByRole('button', { name: 'Copy' }));
    await advance(0);
    expect(writeText).toHaveBeenLastCalledWith('FREE-B');
    expect(rows.map((r) => r.querySelector('button')!.textContent)).toEqual(['⧉', '✓']);

    // A later copy takes over the feedback; the earlier timer does not cut it short.
    await advance(1500);
    fireEvent.click(screen.getByRole('button', { name: 'Copy invite link' }));
    await advance(0);
    expect(writeText).toHaveBeenLastCalledWith(`${REFERRAL_LINK_BASE}CODE7`);
    expect(REFERRAL_LINK_BASE).toMatch(/^https:\/\/.+\/r\/$/);
    await advance(600);
    expect(screen.getByRole('button', { name: 'Link copied ✓' })).toBeTruthy();
    await advance(1400);
    expect(screen.getByRole('button', { name: 'Copy invite link' })).toBeTruthy();
  });
});

describe('referral requests', () => {
  it('retries a rejection three times, 1,500 ms apart, and shows no error', async () => {
    const shell = quietShell().reject('referral_status', { code: 'network_error', message: 'network error: x' });
    const { container } = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    expect(shell.callsOf('referral_status')).toHaveLength(1);
    await advance(1499);
    expect(shell.callsOf('referral_status')).toHaveLength(1);
    await advance(1);
    expect(shell.callsOf('referral_status')).toHaveLength(2);
    await advance(10000);
    expect(shell.callsOf('referral_status')).toHaveLength(4);
    expect(container.innerHTML).toBe('');
  });

  it('sends a retry scheduled before unmounting, drops its answer and schedules nothing more', async () => {
    const shell = quietShell().reject('referral_status', 'offline');
    const { unmount } = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    unmount();
    shell.answer('referral_status', REFERRAL);
    await advance(1500);
    expect(shell.callsOf('referral_status')).toHaveLength(2);
    await advance(10000);
    expect(shell.callsOf('referral_status')).toHaveLength(2);
    // The dropped answer was not remembered.
    shell.hold('referral_status');
    render(<ReferralCard accountId="acc_1" />);
    expect(code()).toBeNull();
  });
});

describe('remembered referral status', () => {
  it('shows the same account its remembered status at once and keeps it when every request fails', async () => {
    const shell = quietShell();
    const first = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    first.unmount();
    shell.reject('referral_status', 'offline');
    render(<ReferralCard accountId="acc_1" />);
    expect(code()).toBe('CODE7');
    await advance(10000);
    expect(code()).toBe('CODE7');
  });

  it('never shows one account the status of another', async () => {
    const shell = quietShell();
    const first = render(<ReferralCard accountId="acc_1" />);
    await advance(0);
    first.unmount();
    shell.reject('referral_status', 'offline');
    render(<ReferralCard accountId="acc_2" />);
    expect(code()).toBeNull();
    await advance(10000);
    expect(code()).toBeNull();
  });

  it('is forgotten at sign-out, so the same account signing in again waits for a fresh answer', async () => {
    const shell = quietShell();
    const first = render(<Dashboard session={ACTIVE} onRefresh={() => {}} onSignedOut={() => {}} />);
    await advance(0);
    expect(code()).toBe('CODE7');
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await advance(0);
    first.unmount();
    const pending = shell.hold('referral_status');
    render(<Dashboard session={ACTIVE} onRefresh={() => {}} onSignedOut={() => {}} />);
    await advance(0);
    expect(code()).toBeNull();
    await act(async () => pending[0].resolve({ ...REFERRAL, referral_code: 'FRESH' }));
    expect(code()).toBe('FRESH');
  });

  it('does not remember an answer that arrives after sign-out while the card is still shown', async () => {
    const shell = quietShell();
    const pending = shell.hold('referral_status');
    const onSignedOut = vi.fn();
    const first = render(<Dashboard session={ACTIVE} onRefresh={() => {}} onSignedOut={onSignedOut} />);
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await advance(0);
    expect(onSignedOut).toHaveBeenCalled();
    await act(async () => pending[0].resolve(REFERRAL));
    first.unmount();
    shell.hold('referral_status');
    render(<ReferralCard accountId="acc_1" />);
    expect(code()).toBeNull();
  });
});
