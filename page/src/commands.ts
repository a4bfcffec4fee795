// One wrapper per native command. Each passes its arguments through and hands back the shell's
// promise as it is: callers decide about retries, time limits and error display.
import { invoke } from './shell';

export interface StatusResult {
  account_id: string;
  valid_until: string;
  active: boolean;
  last_payment_at?: string | null;
}

export interface CreateAccountResult {
  account_number: string;
  session: StatusResult;
}

export interface ReferralStatus {
  referral_code: string;
  redemptions: number;
  rewards: string[];
}

export interface Server {
  id: string;
  name: string;
  country_code: string;
  city: string;
  tor: boolean;
}

export interface TunnelStatus {
  connected: boolean;
  server_id: string | null;
  server_name: string | null;
  assigned_ip: string | null;
  kill_switch: boolean;
}

export interface TunnelStats {
  rx_bytes: number;
  tx_bytes: number;
}

export const sessionStatus = () => invoke<StatusResult | null>('session_status', {});
export const createAccount = () => invoke<CreateAccountResult>('create_account', {});
export const login = (number: string) => invoke<StatusResult>('login', { number });
export const logout = () => invoke<null>('logout', {});
export const referralStatus = () => invoke<ReferralStatus>('referral_status', {});
export const listServers = () => invoke<Server[]>('list_servers', {});
export const connectTunnel = (serverId: string, killSwitch: boolean) =>
  invoke<TunnelStatus>('connect_tunnel', { serverId, killSwitch });
export const disconnectTunnel = () => invoke<TunnelStatus>('disconnect_tunnel', {});
export const tunnelStatus = () => invoke<TunnelStatus>('tunnel_status', {});
export const tunnelStats = () => invoke<TunnelStats | null>('tunnel_stats', {});
export const setVpnState = (connected: boolean) => invoke<null>('set_vpn_state', { connected });
export const confirmQuit = () => invoke<null>('confirm_quit', {});
export const vpnDiagnostics = () => invoke<string>('vpn_diagnostics', {});
