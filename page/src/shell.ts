/*
 * The page's one door to the native shell.
 *
 * Contract (the shell's injected script implements the other half; SHELL_INTERFACE.md says the same):
 *
 * 1. Before any page script runs, the shell defines
 *        window.__TOLMAR__ = { invoke(cmd: string, args: object): Promise<any> }
 *    as a plain, extensible object. `invoke` sends the command name and the argument object (a JSON
 *    object, `{}` when the command takes none) to native. The promise resolves with the command's JSON
 *    answer (`null` for commands without one) and rejects with the `{code, message}` object of a
 *    failure of the program's own, or with a plain text when the shell refused the call itself
 *    (unknown command, missing or ill-typed argument, command not permitted). The shell hands each
 *    answer over as the JSON text the native side wrote, parsed once in the page, so objects keep
 *    the member order the native side wrote (`code` before `message`).
 *
 * 2. Events. The page installs `window.__TOLMAR__.dispatch(handlerId: number, event: object)` before it
 *    subscribes to anything. To subscribe it picks a handler id (a positive integer, unique for the life
 *    of the document) and invokes
 *        "plugin:event|listen"   {event: <event name>, handler: <handler id>}
 *    which resolves with an event id (a positive integer chosen by the shell, unique for the life of the
 *    document). From then on, every time native emits that event the shell evaluates, on the page's
 *    main thread,
 *        window.__TOLMAR__.dispatch(<handler id>, {"event": <name>, "id": <event id>, "payload": <json>})
 *    with both arguments written as JSON (payload `null` when the event has none). A dispatch for a
 *    handler id the page no longer knows is ignored by the page.
 *
 * 3. To unsubscribe the page invokes
 *        "plugin:event|unlisten" {event: <event name>, eventId: <event id>}
 *    which resolves with null, also for an id the shell does not know. The shell drops every
 *    subscription of a document when a new document loads.
 */

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellBridge {
  invoke: Invoke;
  dispatch?: (handlerId: number, event: ShellEvent) => void;
}

declare global {
  interface Window {
    __TOLMAR__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const found = window.__TOLMAR__;
  if (!found || typeof found.invoke !== 'function') {
    throw new Error('the native shell interface is missing');
  }
  return found;
}

/** Invokes a shell command; a missing shell interface rejects like any other failure. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

const handlers = new Map<number, (event: ShellEvent) => void>();
let lastHandlerId = 0;

function installDispatch(shell: ShellBridge): void {
  if (shell.dispatch) return;
  shell.dispatch = (handlerId, event) => {
    handlers.get(handlerId)?.(event);
  };
}

export type Unlisten = () => Promise<void>;

/**
 * Subscribes to a native event. Resolves, once the shell has registered the subscription, with the
 * function that removes it; rejects when the shell refuses the subscription.
 */
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const shell = bridge();
  installDispatch(shell);
  const handlerId = ++lastHandlerId;
  handlers.set(handlerId, handler as (event: ShellEvent) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: handlerId });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  return async () => {
    handlers.delete(handlerId);
    await invoke<null>('plugin:event|unlisten', { event, eventId });
  };
}
