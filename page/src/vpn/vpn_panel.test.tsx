import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Server } from '../commands';
import { Pending } from '../testing/fake_shell';
import { advance, DOWN, quietShell, SERVERS, up } from '../testing/render';
import { VpnPanel } from './vpn_panel';

const connectButton = () => document.querySelector<HTMLButtonElement>('.cham')!;
const pickerButton = () => document.querySelector<HTMLButtonElement>('.picker__button')!;
const status = () => document.querySelector('.vpn__status')!.textContent;

describe('VpnPanel start', () => {
  it('sends list_servers and tunnel_status together, then set_vpn_state false before any answer', async () => {
    const shell = quietShell();
    const servers = shell.hold('list_servers');
    render(<VpnPanel accountActive />);
    expect(shell.names()).toEqual(['list_servers', 'tunnel_status', 'set_vpn_state']);
    expect(shell.callsOf('set_vpn_state')[0].args).toEqual({ connected: false });
    await act(async () => servers[0].resolve(SERVERS));
    expect(within(pickerButton()).getByText('Portugal')).toBeTruthy();
  });

  it.each([
    ['the first listed server when nothing is up', DOWN, SERVERS, 'Portugal'],
    ['the connected server', up({ server_id: 'ch-tor', server_name: 'Switzerland' }), SERVERS, 'Switzerland'],
    ['none with an empty list', DOWN, [], null],
  ])('chooses %s', async (_name, tunnel, servers: Server[], shown) => {
    quietShell().answer('tunnel_status', tunnel).answer('list_servers', servers);
    render(<VpnPanel accountActive />);
    if (tunnel.connected) {
      expect((await screen.findByText('Protected')).className).toContain('vpn__status--on');
      expect(document.querySelector('.vpn__meta')!.textContent).toContain(shown);
      return;
    }
    await act(async () => {});
    if (shown) {
      expect(within(pickerButton()).getByText(shown)).toBeTruthy();
      expect(connectButton().disabled).toBe(false);
    } else {
      expect(within(pickerButton()).getByText('No servers available')).toBeTruthy();
      expect(pickerButton().disabled).toBe(true);
      expect(connectButton().disabled).toBe(true);
    }
  });

  it('reports false and then true when the tunnel is already up', async () => {
    const shell = quietShell().answer('tunnel_status', up());
    render(<VpnPanel accountActive />);
    await screen.findByText('Protected');
    // The report follows the render in an effect, which a loaded machine may run a little later.
    await waitFor(() =>
      expect(shell.callsOf('set_vpn_state').map((c) => c.args.connected)).toEqual([false, true]),
    );
  });

  it('applies neither answer when one start read is rejected', async () => {
    const shell = quietShell().answer('tunnel_status', up()).reject('list_servers', { code: 'network_error', message: 'network error: timed out' });
    render(<VpnPanel accountActive />);
    expect((await screen.findByText('network error: timed out')).className).toBe('alert alert--error');
    expect(status()).toBe('Disconnected');
    expect(pickerButton().disabled).toBe(true);
    expect(connectButton().disabled).toBe(true);
    expect(shell.names().filter((n) => n === 'list_servers')).toHaveLength(1);
  });

  it('keeps the connect button disabled for an inactive account, also while connected', async () => {
    quietShell().answer('tunnel_status', up());
    render(<VpnPanel accountActive={false} />);
    await screen.findByText('Protected');
    expect(connectButton().disabled).toBe(true);
    expect(screen.getByText('Inactive account — contact us to activate.').className).toBe('vpn__note muted');
  });
});

describe('VpnPanel connecting', () => {
  it('connects with the chosen server and kill switch, shows the busy state, then the tunnel', async () => {
    const shell = quietShell();
    const connect = shell.hold('connect_tunnel');
    render(<VpnPanel accountActive />);
    await act(async () => {});
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(connectButton());
    expect(shell.callsOf('connect_tunnel')[0].args).toEqual({ serverId: 'pt-1', killSwitch: false });
    expect(status()).toBe('Connecting…');
    expect(connectButton().className).toBe('cham cham--busy');
    expect(connectButton().disabled).toBe(true);
    expect(pickerButton().disabled).toBe(true);
    expect((screen.getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);

    await act(async () => connect[0].resolve(up({ assigned_ip: '10.64.0.2/32' })));
    expect(connectButton().className).toBe('cham cham--on');
    expect(connectButton().getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('.picker')).toBeNull();
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(shell.callsOf('set_vpn_state').at(-1)!.args).toEqual({ connected: true });
  });

  it.each([
    ['10.64.0.2/32', '· 10.64.0.2'],
    ['10.64.0.2/24', '· 10.64.0.2/24'],
    ['10.64.0.2', '· 10.64.0.2'],
    ['10.64.0.2/32, fd00::2/32', '· 10.64.0.2, fd00::2/32'],
  ])('shows the assigned address %s as %s', async (ip, shown) => {
    quietShell().answer('tunnel_status', up({ assigned_ip: ip }));
    render(<VpnPanel accountActive />);
    expect((await screen.findByText(shown)).className).toBe('muted');
  });

  it('leaves the address out when there is none, and the flag when the server is not listed', async () => {
    quietShell().answer('tunnel_status', up({ assigned_ip: '', server_id: 'gone', server_name: 'Gone' }));
    render(<VpnPanel accountActive />);
    await screen.findByText('Gone');
    const meta = document.querySelector('.vpn__meta')!;
    expect(meta.querySelector('.muted')).toBeNull();
    expect(meta.querySelector('.flag')).toBeNull();
  });

  it('shows a rejected connect and the diagnostics report, which the link hides again', async () => {
    const shell = quietShell().reject('connect_tunnel', { code: 'tunnel_error', message: 'tunnel error: elevation refused' });
    render(<VpnPanel accountActive />);
    await act(async () => {});
    fireEvent.click(connectButton());
    expect(await screen.findByText('tunnel error: elevation refused')).toBeTruthy();
    expect((await screen.findByText('report')).tagName).toBe('PRE');
    expect(connectButton().className).toBe('cham cham--off');
    expect(shell.names().at(-1)).toBe('vpn_diagnostics');
    fireEvent.click(screen.getByRole('button', { name: 'Hide diagnostics' }));
    expect(screen.queryByText('report')).toBeNull();
    expect(screen.getByRole('button', { name: 'Diagnostics' })).toBeTruthy();
  });

  it('shows a rejected diagnostics run as its error text', async () => {
    quietShell().reject('vpn_diagnostics', 'shell refused');
    render(<VpnPanel accountActive />);
    fireEvent.click(screen.getByRole('button', { name: 'Diagnostics' }));
    expect((await screen.findByText('Ocorreu um erro inesperado.')).tagName).toBe('PRE');
  });

  it('stays connected when disconnecting is rejected, and goes off when it answers', async () => {
    const shell = quietShell().answer('tunnel_status', up());
    const disconnect = shell.hold('disconnect_tunnel');
    render(<VpnPanel accountActive />);
    await screen.findByText('Protected');
    fireEvent.click(connectButton());
    expect(status()).toBe('Disconnecting…');
    await act(async () => disconnect[0].reject({ code: 'tunnel_error', message: 'tunnel error: busy' }));
    expect(screen.getByText('tunnel error: busy')).toBeTruthy();
    expect(status()).toBe('Protected');
    expect(shell.names()).not.toContain('vpn_diagnostics');

    fireEvent.click(connectButton());
    expect(screen.queryByText('tunnel error: busy')).toBeNull();
    await act(async () => disconnect[1].resolve(DOWN));
    expect(status()).toBe('Disconnected');
    expect(shell.callsOf('set_vpn_state').at(-1)!.args).toEqual({ connected: false });
  });

  it('keeps a chosen server that left the list: the picker says none, connecting stays possible', async () => {
    const shell = quietShell().answer('tunnel_status', up({ server_id: 'gone', server_name: 'Gone' })).answer('disconnect_tunnel', DOWN);
    render(<VpnPanel accountActive />);
    await screen.findByText('Gone');
    fireEvent.click(connectButton());
    await screen.findByText('Disconnected');
    expect(within(pickerButton()).getByText('No servers available')).toBeTruthy();
    expect(connectButton().disabled).toBe(false);
    fireEvent.click(connectButton());
    expect(shell.callsOf('connect_tunnel')[0].args.serverId).toBe('gone');
  });
});

describe('VpnPanel rates', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const rates = () => Array.from(document.querySelectorAll('.vpn__rate')).map((r) => r.textContent);

  it('sets a baseline with the first answer and rates from the next ones; a counter going back shows 0', async () => {
    const answers = [
      { rx_bytes: 1000, tx_bytes: 500 },
      null,
      { rx_bytes: 1000 + 1536 * 2, tx_bytes: 500 + 3 * 1024 * 1024 * 2 },
      { rx_bytes: 10, tx_bytes: 500 + 3 * 1024 * 1024 * 3 },
    ];
    const shell = quietShell()
      .answer('tunnel_status', up())
      .on('tunnel_stats', () => answers.shift() ?? Promise.reject('gone'));
    render(<VpnPanel accountActive />);
    await advance(0);
    expect(rates()).toEqual(['↓ 0 B/s', '↑ 0 B/s']);

    await advance(1000); // baseline
    expect(rates()).toEqual(['↓ 0 B/s', '↑ 0 B/s']);
    await advance(1000); // null: nothing changes, the baseline stays
    await advance(1000); // two seconds after the baseline
    expect(rates()).toEqual(['↓ 1.5 KB/s', '↑ 3.0 MB/s']);
    await advance(1000); // received counter went backwards
    expect(rates()).toEqual(['↓ 0 B/s', '↑ 3.0 MB/s']);
    await advance(1000); // a rejection changes nothing
    expect(rates()).toEqual(['↓ 0 B/s', '↑ 3.0 MB/s']);
    expect(shell.callsOf('tunnel_stats')).toHaveLength(5);
  });

  it('changes nothing in the document but the glow on a tick whose rates show as before', async () => {
    const answers = [
      { rx_bytes: 1000, tx_bytes: 500 },
      { rx_bytes: 3048, tx_bytes: 500 },
      { rx_bytes: 5096, tx_bytes: 500 },
      { rx_bytes: 7144, tx_bytes: 500 },
    ];
    quietShell()
      .answer('tunnel_status', up())
      .on('tunnel_stats', () => answers.shift() ?? null);
    render(<VpnPanel accountActive />);
    await advance(0);
    await advance(1000); // baseline
    await advance(1000);
    expect(rates()).toEqual(['↓ 2.0 KB/s', '↑ 0 B/s']);
    const changes: MutationRecord[] = [];
    const glow = document.querySelector('.cham__glow');
    const observer = new MutationObserver((records) => changes.push(...records.filter((r) => r.target !== glow)));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    await advance(3000);
    observer.disconnect();
    expect(rates()).toEqual(['↓ 2.0 KB/s', '↑ 0 B/s']);
    expect(changes).toEqual([]);
  });

  it('sends a tick without waiting for the previous answer and stops sampling once disconnected', async () => {
    const shell = quietShell().answer('tunnel_status', up()).answer('disconnect_tunnel', DOWN);
    const stats = shell.hold('tunnel_stats');
    render(<VpnPanel accountActive />);
    await advance(0);
    await advance(3000);
    expect(stats).toHaveLength(3);
    fireEvent.click(connectButton());
    await advance(0);
    expect(status()).toBe('Disconnected');
    await advance(3000);
    expect(stats).toHaveLength(3);
  });

  it('samples nothing while not connected', async () => {
    const shell = quietShell();
    render(<VpnPanel accountActive />);
    await advance(5000);
    expect(shell.names()).not.toContain('tunnel_stats');
  });

  it('drops answers that arrive after the panel unmounted', async () => {
    const shell = quietShell();
    const connect = new Pending();
    shell.on('connect_tunnel', () => connect.promise);
    const { unmount } = render(<VpnPanel accountActive />);
    await advance(0);
    fireEvent.click(connectButton());
    unmount();
    await act(async () => connect.resolve(up()));
    await advance(3000);
    expect(shell.names()).not.toContain('tunnel_stats');
    expect(shell.callsOf('set_vpn_state')).toHaveLength(1);
  });
});

describe('ServerPicker in the panel', () => {
  it('lists every server, marks the chosen one and closes without change on an outside press', async () => {
    quietShell();
    render(
      <div>
        <VpnPanel accountActive />
        <p>outside</p>
      </div>,
    );
    await act(async () => {});
    fireEvent.click(pickerButton());
    const list = screen.getByRole('listbox');
    const options = within(list).getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(options[0].className).toBe('picker__item is-selected');
    expect(within(options[1]).getByText('Tor').className).toBe('tor-badge');

    fireEvent.mouseDown(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(within(pickerButton()).getByText('Portugal')).toBeTruthy();

    fireEvent.click(pickerButton());
    fireEvent.mouseDown(within(screen.getByRole('listbox')).getAllByRole('option')[1]);
    fireEvent.click(within(screen.getByRole('listbox')).getAllByRole('option')[1]);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(within(pickerButton()).getByText('Switzerland')).toBeTruthy();
    expect(screen.getByText(/Tor network/).className).toBe('vpn__note vpn__note--tor');
  });
});
