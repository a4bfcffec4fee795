// A stand-in for the native shell's script interface, for the unit tests and the browser tests.
// It speaks the same contract as the real shell (see shell.ts): `invoke`, the two event commands,
// and `dispatch(handlerId, {event, id, payload})` called on the page when an event is emitted.
// Self-contained on purpose: the browser tests bundle this file alone and inject it before the page.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Subscription {
  event: string;
  handler: number;
}

interface Bridge {
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  dispatch?: (handlerId: number, event: { event: string; id: number; payload: unknown }) => void;
}

export class FakeShell {
  readonly calls: Call[] = [];
  readonly subscriptions = new Map<number, Subscription>();
  private readonly handlers = new Map<string, Handler>();
  private lastEventId = 0;

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [cmd, handler] of Object.entries(handlers)) this.handlers.set(cmd, handler);
  }

  /**
   * Answers `cmd` with what `handler` returns (a value, a promise, or a thrown rejection value).
   * A handler for one of the event commands replaces the built-in subscription book-keeping.
   */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with `value` every time. */
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Rejects `cmd` with `value` every time. */
  reject(cmd: string, value: unknown): this {
    return this.on(cmd, () => Promise.reject(value));
  }

  /** Makes `cmd` wait until the test settles it; each call gets its own pending answer. */
  hold(cmd: string): Pending[] {
    const pending: Pending[] = [];
    this.on(cmd, () => {
      const p = new Pending();
      pending.push(p);
      return p.promise;
    });
    return pending;
  }

  /** Names of the commands invoked so far, in order, the event commands included. */
  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) {
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (cmd === 'plugin:event|listen') {
      if (typeof args.event !== 'string' || typeof args.handler !== 'number') {
        return Promise.reject('invalid args for command plugin:event|listen');
      }
      const id = ++this.lastEventId;
      this.subscriptions.set(id, { event: args.event, handler: args.handler });
      return Promise.resolve(id);
    }
    if (cmd === 'plugin:event|unlisten') {
      this.subscriptions.delete(args.eventId as number);
      return Promise.resolve(null);
    }
    return Promise.reject(`command ${cmd} not found`);
  }

  /** Emits a native event to every subscription of it, as the shell does. */
  emit(event: string, payload: unknown = null, target: Window = window): void {
    const bridge = (target as unknown as { __TOLMAR__?: Bridge }).__TOLMAR__;
    for (const [id, sub] of this.subscriptions) {
      if (sub.event === event) bridge?.dispatch?.(sub.handler, { event, id, payload });
    }
  }

  /** Puts this fake in place of the shell's injected interface. */
  install(target: Window = window): this {
    const bridge: Bridge = { invoke: (cmd, args) => this.invoke(cmd, args) };
    (target as unknown as { __TOLMAR__?: Bridge }).__TOLMAR__ = bridge;
    return this;
  }
}

export class Pending {
  readonly promise: Promise<unknown>;
  resolve!: (value: unknown) => void;
  reject!: (value: unknown) => void;

  constructor() {
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}

/** Luhn check digit appended to 15 digits. */
function withCheckDigit(body: string): string {
  let sum = 0;
  for (let i = 0; i < body.length; i++) {
    let d = Number(body[body.length - 1 - i]);
    if (i % 2 === 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return body + String((10 - (sum % 10)) % 10);
}

/**
 * A small stateful native side for the browser tests: one account store, three servers, a tunnel
 * whose counters grow while it is up. Errors take the `{code, message}` form native uses.
 */
export function demoShell(): FakeShell {
  const accounts = new Map<string, string>();
  let stored: string | null = null;
  let tunnel = { connected: false, server_id: null as string | null, server_name: null as string | null, assigned_ip: null as string | null, kill_switch: false };
  let rx = 0;
  let tx = 0;
  const servers = [
    { id: 'pt-lis-01', name: 'Portugal', country_code: 'pt', city: 'Lisbon', tor: false },
    { id: 'de-fra-01', name: 'Germany', country_code: 'de', city: 'Frankfurt', tor: false },
    { id: 'ch-zrh-tor', name: 'Switzerland', country_code: 'ch', city: 'Zurich', tor: true },
  ];
  const status = (id: string) => ({
    account_id: id,
    valid_until: '2027-03-14T12:00:00Z',
    active: true,
    last_payment_at: '2026-12-01T09:30:00Z',
  });
  const fail = (code: string, message: string) => Promise.reject({ code, message });
  let counter = 0;

  return new FakeShell({
    session_status: () => (stored ? status(accounts.get(stored)!) : null),
    create_account: () => {
      counter += 1;
      const number = withCheckDigit(`40${String(Date.now()).slice(-8)}${String(counter).padStart(5, '0')}`);
      const id = `acc_${number.slice(-6)}`;
      accounts.set(number, id);
      stored = number;
      return { account_number: number, session: status(id) };
    },
    login: (args) => {
      const number = String(args.number).replace(/[ -]/g, '');
      if (!/^\d{16}$/.test(number)) return fail('invalid_account_number', 'invalid account number');
      if (!accounts.has(number)) return fail('invalid_credentials', 'invalid account number or account not found');
      stored = number;
      return status(accounts.get(number)!);
    },
    logout: () => {
      stored = null;
      tunnel = { connected: false, server_id: null, server_name: null, assigned_ip: null, kill_switch: false };
      return null;
    },
    referral_status: () => ({ referral_code: 'TOLMAR7K', redemptions: 7, rewards: ['FREE-3M-8QX2'] }),
    list_servers: () => servers,
    connect_tunnel: (args) => {
      const server = servers.find((s) => s.id === args.serverId);
      if (!server) return fail('service_error', 'service error: server not available');
      tunnel = {
        connected: true,
        server_id: server.id,
        server_name: server.name,
        assigned_ip: '10.64.12.7/32',
        kill_switch: args.killSwitch === true,
      };
      return new Promise((resolve) => setTimeout(() => resolve(tunnel), 400));
    },
    disconnect_tunnel: () => {
      tunnel = { connected: false, server_id: null, server_name: null, assigned_ip: null, kill_switch: false };
      return tunnel;
    },
    tunnel_status: () => tunnel,
    tunnel_stats: () => {
      if (!tunnel.connected) return null;
      rx += 2_400_000;
      tx += 310_000;
      return { rx_bytes: rx, tx_bytes: tx };
    },
    set_vpn_state: () => null,
    confirm_quit: () => null,
    vpn_diagnostics: () => 'helper: running\nwireguard: found\ntunnel service: not installed',
  });
}
