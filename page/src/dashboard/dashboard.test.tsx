import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { StatusResult } from '../commands';
import { ACTIVE, advance, DOWN, mockClipboard, quietShell, up } from '../testing/render';
import { Dashboard } from './dashboard';

function renderDashboard(session: StatusResult = ACTIVE) {
  const onSignedOut = vi.fn();
  const onRefresh = vi.fn();
  render(<Dashboard session={session} onRefresh={onRefresh} onSignedOut={onSignedOut} />);
  return { onSignedOut, onRefresh };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const rows = () => Array.from(document.querySelectorAll('section.card:not(.referral) .card__row'));

describe('dashboard start', () => {
  it('sends the panel start calls before the referral request', () => {
    const shell = quietShell();
    renderDashboard();
    expect(shell.names()).toEqual(['list_servers', 'tunnel_status', 'set_vpn_state', 'referral_status']);
  });
});

describe('account card', () => {
  it.each([
    ['a last payment', ACTIVE, ['Account status', 'Valid until', 'Last payment', 'Account ID']],
    ['no last payment', { ...ACTIVE, last_payment_at: null }, ['Account status', 'Valid until', 'Account ID']],
    ['an empty last payment', { ...ACTIVE, last_payment_at: '' }, ['Account status', 'Valid until', 'Account ID']],
  ])('with %s shows its rows', async (_name, session, captions) => {
    quietShell();
    renderDashboard(session);
    await act(async () => {});
    expect(rows().map((r) => r.querySelector('.muted')!.textContent)).toEqual(captions);
    expect(screen.getByText('Active').className).toBe('pill pill--ok');
    expect(screen.queryByText(/Your account is inactive/)).toBeNull();
  });

  it('shows a date the parser cannot read as it came, and an inactive account with its alert', async () => {
    quietShell();
    renderDashboard({ ...ACTIVE, active: false, valid_until: 'soon' });
    await act(async () => {});
    expect(rows()[1].textContent).toBe('Valid untilsoon');
    expect(screen.getByText('Inactive').className).toBe('pill pill--warn');
    const alert = screen.getByText('Your account is inactive. Add time to enable the connection.');
    expect(alert.className).toBe('alert alert--warn');
    // After the account card, before the referral card.
    expect(alert.previousElementSibling!.className).toBe('card');
    expect(alert.nextElementSibling!.className).toBe('card referral');
  });

  it('copies the account id; each copy clears its flag 2,000 ms later', async () => {
    vi.useFakeTimers();
    const writeText = mockClipboard();
    quietShell();
    renderDashboard();
    await advance(0);
    const copy = () => within(rows()[3] as HTMLElement).getByRole('button', { name: 'Copy' });
    fireEvent.click(copy());
    await advance(0);
    expect(writeText).toHaveBeenCalledWith('acc_1');
    expect(copy().textContent).toBe('✓');
    expect(copy().title).toBe('Copied');
    await advance(1000);
    fireEvent.click(copy());
    await advance(1000);
    expect(copy().textContent).toBe('⧉');
  });
});

describe('sign-out', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  it.each([
    ['the tunnel is down', (s: ReturnType<typeof quietShell>) => s.answer('tunnel_status', DOWN)],
    ['the tunnel is up without the kill switch', (s: ReturnType<typeof quietShell>) => s.answer('tunnel_status', up({ kill_switch: false }))],
    ['tunnel_status is rejected', (s: ReturnType<typeof quietShell>) => s.reject('tunnel_status', 'offline')],
  ])('signs out at once without a dialog when %s', async (_name, atSignOut) => {
    const shell = quietShell();
    const { onSignedOut } = renderDashboard();
    await advance(0);
    atSignOut(shell);
    fireEvent.click(button('Sign out'));
    await advance(0);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(shell.callsOf('logout')).toHaveLength(1);
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });

  it('asks first with the tunnel up and the kill switch on; cancel and a backdrop click close it', async () => {
    const shell = quietShell().answer('tunnel_status', up());
    const { onSignedOut } = renderDashboard();
    await advance(0);
    fireEvent.click(button('Sign out'));
    await advance(0);
    const dialog = screen.getByRole('alertdialog', { name: 'Sign out?' });
    fireEvent.click(dialog);
    expect(screen.queryByRole('alertdialog')).not.toBeNull();
    fireEvent.click(dialog.parentElement!);
    expect(screen.queryByRole('alertdialog')).toBeNull();

    fireEvent.click(button('Sign out'));
    await advance(0);
    fireEvent.click(button('Cancel'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(shell.names()).not.toContain('logout');
    expect(onSignedOut).not.toHaveBeenCalled();
  });

  it('gives a slow logout 4,000 ms with everything disabled, then signs out locally', async () => {
    const shell = quietShell().answer('tunnel_status', up());
    const logout = shell.hold('logout');
    const { onSignedOut } = renderDashboard();
    await advance(0);
    fireEvent.click(button('Sign out'));
    await advance(0);
    fireEvent.click(button('Disable & sign out'));
    await advance(0);
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getAllByRole('button').map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true]);
    expect(button('Refresh').disabled).toBe(true);
    expect(button('Sign out').disabled).toBe(true);
    fireEvent.click(dialog.parentElement!);
    expect(screen.queryByRole('alertdialog')).not.toBeNull();

    await advance(3999);
    expect(onSignedOut).not.toHaveBeenCalled();
    await advance(1);
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    await act(async () => logout[0].resolve(null));
    expect(onSignedOut).toHaveBeenCalledTimes(1);
  });

  it('counts a rejected logout as its outcome and logs it', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = quietShell().reject('logout', { code: 'secure_store_error', message: 'secure storage error: x' });
    const { onSignedOut } = renderDashboard();
    await advance(0);
    fireEvent.click(button('Sign out'));
    await advance(0);
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith('logout error', { code: 'secure_store_error', message: 'secure storage error: x' });
    expect(shell.callsOf('logout')).toHaveLength(1);
  });
});
