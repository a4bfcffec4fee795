import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ACTIVE, quietShell } from '../testing/render';
import { App } from './app';
import { ErrorBoundary } from '../error_boundary';

const quitDialog = () => screen.queryByRole('alertdialog', { name: 'Quit TolmarVPN?' });

describe('App session', () => {
  it('reads the session first, then subscribes to quit-requested, and shows the loading line meanwhile', async () => {
    const shell = quietShell();
    const status = shell.hold('session_status');
    render(<App />);
    expect(shell.names()).toEqual(['session_status', 'plugin:event|listen']);
    expect(shell.callsOf('plugin:event|listen')[0].args.event).toBe('quit-requested');
    expect(screen.getByText('Loading…').className).toBe('center muted');
    expect(screen.getByAltText('TolmarVPN').style.height).toBe('26px');
    await act(async () => status[0].resolve(ACTIVE));
    expect(screen.getByText('Account status')).toBeTruthy();
  });

  it.each([
    ['no stored account', (s: ReturnType<typeof quietShell>) => s.answer('session_status', null)],
    ['a failing read', (s: ReturnType<typeof quietShell>) => s.reject('session_status', { code: 'secure_store_error', message: 'secure storage error: locked' })],
  ])('shows the onboarding screen with no message for %s', async (_name, arrange) => {
    arrange(quietShell());
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Create new account' })).toBeTruthy();
    expect(document.querySelector('.alert')).toBeNull();
  });

  it('replaces the dashboard by the loading line on Refresh and lands on onboarding when the read fails', async () => {
    const shell = quietShell().answer('session_status', ACTIVE);
    render(<App />);
    await screen.findByText('Account status');
    const again = shell.hold('session_status');
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByText('Loading…')).toBeTruthy();
    await act(async () => again[0].reject('offline'));
    expect(screen.getByRole('button', { name: 'Create new account' })).toBeTruthy();
  });

  it('signs in to the dashboard and signs out to a fresh onboarding screen', async () => {
    quietShell().answer('login', ACTIVE);
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'I already have an account number' }));
    fireEvent.change(screen.getByPlaceholderText('1234 5678 9012 3456'), { target: { value: '4111111111111111' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('button', { name: 'Create new account' })).toBeTruthy();
  });
});

describe('App quit confirmation', () => {
  it.each([
    ['loading', () => {}],
    ['onboarding', (s: ReturnType<typeof quietShell>) => s.answer('session_status', null)],
    ['dashboard', (s: ReturnType<typeof quietShell>) => s.answer('session_status', ACTIVE)],
  ])('opens over the %s screen; Cancel only closes it', async (_name, arrange) => {
    const shell = quietShell();
    if (_name === 'loading') shell.hold('session_status');
    else arrange(shell);
    render(<App />);
    await act(async () => {});
    act(() => shell.emit('quit-requested'));
    act(() => shell.emit('quit-requested'));
    expect(screen.getAllByRole('alertdialog')).toHaveLength(1);
    fireEvent.click(within(quitDialog()!).getByRole('button', { name: 'Cancel' }));
    expect(quitDialog()).toBeNull();
    expect(shell.names()).not.toContain('confirm_quit');
  });

  it('confirms with confirm_quit and stays busy; a rejection closes the dialog', async () => {
    const shell = quietShell();
    const quit = shell.hold('confirm_quit');
    render(<App />);
    await act(async () => {});
    act(() => shell.emit('quit-requested'));
    fireEvent.click(screen.getByRole('button', { name: 'Disable & quit' }));
    expect(shell.callsOf('confirm_quit')).toEqual([{ cmd: 'confirm_quit', args: {} }]);
    const dialog = quitDialog()!;
    expect(within(dialog).getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(dialog.parentElement!);
    expect(quitDialog()).not.toBeNull();
    await act(async () => quit[0].reject({ code: 'tunnel_error', message: 'tunnel error: x' }));
    expect(quitDialog()).toBeNull();
  });

  it('removes the subscription on unmount, also when it is made only afterwards', async () => {
    const shell = quietShell();
    const first = render(<App />);
    await act(async () => {});
    first.unmount();
    expect(shell.callsOf('plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'quit-requested', eventId: 1 } },
    ]);

    const listen = shell.hold('plugin:event|listen');
    const second = render(<App />);
    second.unmount();
    await act(async () => listen[0].resolve(7));
    expect(shell.callsOf('plugin:event|unlisten').at(-1)!.args).toEqual({ event: 'quit-requested', eventId: 7 });
  });
});

describe('ErrorBoundary', () => {
  function Broken(): JSX.Element {
    throw new Error('drawing failed');
  }

  it('renders the fallback (or nothing) once a child throws and logs one line', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    // The development build rethrows render errors through a window error event; keep it off the output.
    const quiet = (e: ErrorEvent) => e.preventDefault();
    window.addEventListener('error', quiet);
    render(
      <>
        <ErrorBoundary fallback={<p>fallback</p>}>
          <Broken />
        </ErrorBoundary>
        <ErrorBoundary>
          <Broken />
        </ErrorBoundary>
        <ErrorBoundary>
          <p>fine</p>
        </ErrorBoundary>
      </>,
    );
    expect(screen.getByText('fallback')).toBeTruthy();
    expect(screen.getByText('fine')).toBeTruthy();
    const ours = log.mock.calls.filter((c) => c[0] === 'Boundary caught an error:');
    expect(ours).toHaveLength(2);
    expect((ours[0][1] as Error).message).toBe('drawing failed');
    window.removeEventListener('error', quiet);
  });
});
