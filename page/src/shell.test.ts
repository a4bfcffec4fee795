import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from './shell';
import { FakeShell } from './testing/fake_shell';

afterEach(() => {
  delete window.__TOLMAR__;
});

describe('shell interface', () => {
  it('passes the command and its arguments through and hands back the answer or the rejection', async () => {
    const shell = new FakeShell()
      .answer('tunnel_status', { connected: false })
      .reject('login', { code: 'invalid_account_number', message: 'invalid account number' })
      .install();
    await expect(invoke('tunnel_status')).resolves.toEqual({ connected: false });
    await expect(invoke('login', { number: '1' })).rejects.toEqual({
      code: 'invalid_account_number',
      message: 'invalid account number',
    });
    expect(shell.calls).toEqual([
      { cmd: 'tunnel_status', args: {} },
      { cmd: 'login', args: { number: '1' } },
    ]);
  });

  it('rejects instead of throwing when the shell interface is missing', async () => {
    await expect(invoke('session_status')).rejects.toBeInstanceOf(Error);
  });

  it('subscribes with a handler id, routes dispatches by it and unsubscribes with the event id', async () => {
    const shell = new FakeShell().install();
    const first = vi.fn();
    const second = vi.fn();
    const unlistenFirst = await listen('quit-requested', first);
    await listen('other-event', second);

    const [listenFirst, listenSecond] = shell.callsOf('plugin:event|listen').map((c) => c.args);
    expect(listenFirst.event).toBe('quit-requested');
    expect(typeof listenFirst.handler).toBe('number');
    expect(listenSecond.handler).not.toBe(listenFirst.handler);

    shell.emit('quit-requested');
    expect(first).toHaveBeenCalledWith({ event: 'quit-requested', id: 1, payload: null });
    expect(second).not.toHaveBeenCalled();

    await unlistenFirst();
    expect(shell.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([{ event: 'quit-requested', eventId: 1 }]);
    // A late dispatch for a removed handler is ignored.
    window.__TOLMAR__!.dispatch!(listenFirst.handler as number, { event: 'quit-requested', id: 1, payload: null });
    expect(first).toHaveBeenCalledTimes(1);
  });

  it('rejects a subscription the shell refuses', async () => {
    window.__TOLMAR__ = { invoke: () => Promise.reject('plugin:event|listen not allowed') };
    await expect(listen('quit-requested', () => {})).rejects.toBe('plugin:event|listen not allowed');
  });
});
