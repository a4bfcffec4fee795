import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CreateAccountResult } from '../commands';
import { FakeShell } from '../testing/fake_shell';
import { ACTIVE, advance, mockClipboard } from '../testing/render';
import { Onboarding } from './onboarding';

const CREATED: CreateAccountResult = { account_number: '4111111111111111', session: ACTIVE };
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

function toLogin() {
  fireEvent.click(button('I already have an account number'));
  return screen.getByPlaceholderText('1234 5678 9012 3456') as HTMLInputElement;
}

describe('Onboarding creation', () => {
  it('disables both buttons with the busy text while creating, then reveals the number', async () => {
    const shell = new FakeShell().install();
    const created = shell.hold('create_account');
    render(<Onboarding onAuthenticated={() => {}} />);
    fireEvent.click(button('Create new account'));
    expect(button('Creating…').disabled).toBe(true);
    expect(button('I already have an account number').disabled).toBe(true);
    expect(shell.calls).toEqual([{ cmd: 'create_account', args: {} }]);
    await act(async () => created[0].resolve(CREATED));
    expect(screen.getByLabelText('Account number', { selector: 'div' }).textContent).toBe('4111 1111 1111 1111');
  });

  it('shows a rejected creation and stays usable', async () => {
    new FakeShell().reject('create_account', { code: 'network_error', message: 'network error: refused' }).install();
    render(<Onboarding onAuthenticated={() => {}} />);
    fireEvent.click(button('Create new account'));
    expect((await screen.findByText('network error: refused')).className).toBe('alert alert--error');
    expect(button('Create new account').disabled).toBe(false);
  });
});

describe('Onboarding sign-in', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['\t \t', true],
    [' 1', false],
  ])('typed %j: sign-in disabled %s', (typed, disabled) => {
    new FakeShell().install();
    render(<Onboarding onAuthenticated={() => {}} />);
    fireEvent.change(toLogin(), { target: { value: typed } });
    expect(button('Sign in').disabled).toBe(disabled);
  });

  it('sends the text trimmed at both ends only and hands the answer on', async () => {
    const shell = new FakeShell().answer('login', ACTIVE).install();
    const onAuthenticated = vi.fn();
    render(<Onboarding onAuthenticated={onAuthenticated} />);
    const input = toLogin();
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: ' \t4111 1111-1111 1111 \n' } });
    fireEvent.submit(input.form!);
    expect(button('Signing in…').disabled).toBe(true);
    expect(button('Back').disabled).toBe(true);
    await act(async () => {});
    expect(shell.callsOf('login')[0].args).toEqual({ number: '4111 1111-1111 1111' });
    expect(onAuthenticated).toHaveBeenCalledWith(ACTIVE);
  });

  it('does not sign in on Enter while the button is disabled', () => {
    const shell = new FakeShell().install();
    render(<Onboarding onAuthenticated={() => {}} />);
    const input = toLogin();
    fireEvent.change(input, { target: { value: '  ' } });
    fireEvent.submit(input.form!);
    expect(shell.calls).toEqual([]);
  });

  it('shows the native message, keeps the text, and clears the error when switching modes', async () => {
    new FakeShell().reject('login', { code: 'invalid_account_number', message: 'invalid account number' }).install();
    render(<Onboarding onAuthenticated={() => {}} />);
    fireEvent.change(toLogin(), { target: { value: '1234' } });
    fireEvent.click(button('Sign in'));
    expect(await screen.findByText('invalid account number')).toBeTruthy();
    expect((screen.getByPlaceholderText('1234 5678 9012 3456') as HTMLInputElement).value).toBe('1234');

    fireEvent.click(button('Back'));
    expect(screen.queryByText('invalid account number')).toBeNull();
    expect(toLogin().value).toBe('1234');
  });
});

describe('AccountReveal', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  async function reveal(onAuthenticated = vi.fn()) {
    new FakeShell().answer('create_account', CREATED).install();
    render(<Onboarding onAuthenticated={onAuthenticated} />);
    fireEvent.click(button('Create new account'));
    await screen.findByText('Your account is ready');
    return onAuthenticated;
  }

  it('enables Continue only while the checkbox is ticked and continues with the created session', async () => {
    const onAuthenticated = await reveal();
    const box = screen.getByRole('checkbox');
    expect(button('Continue').disabled).toBe(true);
    fireEvent.click(box);
    expect(button('Continue').disabled).toBe(false);
    fireEvent.click(box);
    expect(button('Continue').disabled).toBe(true);
    fireEvent.click(box);
    fireEvent.click(button('Continue'));
    expect(onAuthenticated).toHaveBeenCalledWith(ACTIVE);
  });

  it('copies the number without blanks and shows the feedback for 2,000 ms after each copy', async () => {
    const writeText = mockClipboard();
    await reveal();
    vi.useFakeTimers();
    fireEvent.click(button('Copy number'));
    await advance(0);
    expect(writeText).toHaveBeenCalledWith('4111111111111111');
    expect(button('Copied ✓')).toBeTruthy();
    await advance(1500);
    fireEvent.click(button('Copied ✓'));
    await advance(1500);
    expect(button('Copied ✓')).toBeTruthy();
    await advance(500);
    expect(button('Copy number')).toBeTruthy();
  });

  it('ignores a failed clipboard write', async () => {
    mockClipboard(false);
    await reveal();
    fireEvent.click(button('Copy number'));
    await act(async () => {});
    expect(button('Copy number')).toBeTruthy();
  });
});
