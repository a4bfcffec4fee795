// The script the shell injects into every page of its web views at document start, before the page's own
// scripts and outside the page's content security policy. It is the page's whole view of the shell:
//
//   window.__TOLMAR__.invoke(cmd, args) -> Promise   resolves with the command's JSON answer, rejects with
//                                                    its JSON rejection (an object or a plain text)
//   window.__TOLMAR__.listen(event, handler) -> Promise<unlisten>
//                                                    subscribes through the shell commands plugin:event|listen
//                                                    and plugin:event|unlisten; handler({event, id, payload})
//
// Calls travel as JSON text through the "ipc" script-message handler; the shell answers each with
// {"ok":true,"value":...} or {"ok":false,"error":...}.
#pragma once

namespace tolmar::shell {

inline constexpr char bridge_script[] = R"js((() => {
  if (window.__TOLMAR__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ipc) {
    return;
  }
  const channel = window.webkit.messageHandlers.ipc;
  const callbacks = new Map();
  let nextCallback = 1;
  const invoke = (cmd, args) =>
    channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })).then((reply) => {
      if (reply && reply.ok === true) {
        return reply.value;
      }
      throw reply ? reply.error : 'the shell gave no answer';
    });
  const listen = async (event, handler) => {
    const id = nextCallback++;
    callbacks.set(id, handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      callbacks.delete(id);
      throw error;
    }
    let done = false;
    return () => {
      if (done) {
        return Promise.resolve();
      }
      done = true;
      callbacks.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId }).then(() => undefined, () => undefined);
    };
  };
  const dispatch = (id, event) => {
    const handler = callbacks.get(id);
    if (handler) {
      try {
        handler(event);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };
  Object.defineProperty(window, '__TOLMAR__', {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

} // namespace tolmar::shell
