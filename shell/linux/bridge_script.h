// The script the shell injects into every page of its web views at document start, before the page's own
// scripts and outside the page's content security policy. It defines the page's whole view of the shell, a plain
// extensible object:
//
//   window.__TOLMAR__.invoke(cmd, args) -> Promise   resolves with the command's JSON answer, rejects with
//                                                    its JSON rejection (an object or a plain text)
//
// Events: the page installs window.__TOLMAR__.dispatch(handlerId, event) and subscribes with the shell command
// plugin:event|listen {event, handler}, which answers an event id; the shell then evaluates
// window.__TOLMAR__.dispatch(handlerId, {event, id, payload}) for every emit of that event, until
// plugin:event|unlisten {event, eventId} or a new document.
//
// Calls travel as JSON text through the "ipc" script-message handler. The shell answers each with one string,
// the JSON text {"ok":true,"value":...} or {"ok":false,"error":...} around the answer exactly as the native
// side wrote it; the script parses it once, so the page receives objects with their members in the native
// order (an error's code before its message). JSON is taken at document start, before any page script could
// replace it.
#pragma once

namespace tolmar::shell {

inline constexpr char bridge_script[] = R"js((() => {
  if (window.__TOLMAR__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ipc) {
    return;
  }
  const channel = window.webkit.messageHandlers.ipc;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const invoke = (cmd, args) =>
    channel.postMessage(stringify({ cmd: String(cmd), args: args === undefined ? {} : args })).then((text) => {
      const reply = typeof text === 'string' ? parse(text) : null;
      if (reply && reply.ok === true) {
        return reply.value;
      }
      throw reply ? reply.error : 'the shell gave no answer';
    });
  Object.defineProperty(window, '__TOLMAR__', {
    value: { invoke },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

} // namespace tolmar::shell
