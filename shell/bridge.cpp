/*
 * Builds the two halves of the page bridge: the script injected into every page, which sets up
 * window.__TOLMAR__.invoke over whichever channel the engine offers, and the native helpers that
 * wrap answers and events in the texts that script parses. A page message goes through
 * parse_page_call into BridgeRouter::route. Commands starting with "plugin:" go to the built-in
 * event subscriptions, test:report goes to standard error, and every other command from a local
 * page goes to the program's handler. Listeners sit in a map under rising ids; deliveries() fans
 * one emit out to them and forget() drops a window's subscriptions.
 */
#include "shell/bridge.h"

#include <cstdio>

#include "common/text.h"

namespace tolmar::shell {

// The script returns early when __TOLMAR__ already exists or when neither channel is present. Over
// the WebKit handler, postMessage yields a promise of the reply text. Over the posted channel,
// each call takes a number from `next` and its promise waits in `waiting` until a message with
// that "call" arrives. Messages carrying a numeric "handler" go to the page's dispatch. settle
// throws the reply's error unless ok is exactly true. The object is defined non-writable and
// non-configurable, so page scripts cannot swap it.
const char bridge_script[] = R"js((() => {
  if (window.__TOLMAR__) {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const replying = handlers && handlers.ipc;
  const posting = !replying && window.chrome && window.chrome.webview;
  if (!replying && !posting) {
    return;
  }
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const settle = (reply) => {
    if (reply && reply.ok === true) {
      return reply.value;
    }
    throw reply ? reply.error : 'the shell gave no answer';
  };
  const shell = {};
  if (replying) {
    shell.invoke = (cmd, args) =>
      replying
        .postMessage(stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
        .then((text) => settle(typeof text === 'string' ? parse(text) : null));
  } else {
    const waiting = new Map();
    let next = 1;
    posting.addEventListener('message', (event) => {
      let message = null;
      try {
        message = typeof event.data === 'string' ? parse(event.data) : null;
      } catch (error) {
        return;
      }
      if (!message) {
        return;
      }
      if (typeof message.call === 'number') {
        const pending = waiting.get(message.call);
        if (pending) {
          waiting.delete(message.call);
          try {
            pending.resolve(settle(message));
          } catch (error) {
            pending.reject(error);
          }
        }
      } else if (typeof message.handler === 'number' && typeof shell.dispatch === 'function') {
        shell.dispatch(message.handler, message.event);
      }
    });
    shell.invoke = (cmd, args) =>
      new Promise((resolve, reject) => {
        const call = next++;
        waiting.set(call, { resolve, reject });
        posting.postMessage(stringify({ call, cmd: String(cmd), args: args === undefined ? {} : args }));
      });
  }
  Object.defineProperty(window, '__TOLMAR__', {
    value: shell,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// The json text is appended as it is, so it must already be valid JSON; for example
// answer_envelope(true, "42") gives {"ok":true,"value":42}.
std::string answer_envelope(bool ok, std::string_view json) {
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    text.append(json);
    text.push_back('}');
    return text;
}

// For example posted_answer(7, false, "\"no\"") gives {"call":7,"ok":false,"error":"no"}, which
// the script matches to call 7 and rejects with "no".
std::string posted_answer(std::uint64_t call, bool ok, std::string_view json) {
    std::string text =
        "{\"call\":" + std::to_string(call) + (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
    text.append(json);
    text.push_back('}');
    return text;
}

// Because of the guards, the evaluation does nothing when the page has not installed dispatch,
// instead of throwing; handler 3 with message {} gives ...dispatch(3,{});
std::string event_script(std::uint64_t handler, std::string_view message) {
    std::string script =
        "window.__TOLMAR__&&window.__TOLMAR__.dispatch&&window.__TOLMAR__.dispatch(" + std::to_string(handler) + ",";
    script.append(message);
    script.append(");");
    return script;
}

// The script's message listener calls dispatch only when "handler" is a number, so this shape must
// stay in step with it.
std::string posted_event(std::uint64_t handler, std::string_view message) {
    std::string text = "{\"handler\":" + std::to_string(handler) + ",\"event\":";
    text.append(message);
    text.push_back('}');
    return text;
}

Outcome<PageCall> parse_page_call(std::string_view text) {
    // Passing false disables exceptions: invalid text yields a discarded value, which the
    // is_object test then rejects.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return shell_error("malformed shell call");
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return shell_error("malformed shell call");
    }
    PageCall call;
    call.command = cmd->get<std::string>();
    // args may be any JSON value, null or an array included; when absent it stays the empty
    // object.
    if (auto args = message.find("args"); args != message.end()) {
        call.args = *args;
    }
    if (auto number = message.find("call"); number != message.end()) {
        // A negative or fractional call number fails the whole call rather than being ignored.
        if (!number->is_number_unsigned()) {
            return shell_error("malformed shell call");
        }
        call.call = number->get<std::uint64_t>();
    }
    return call;
}

std::optional<ServedAsset> serve_page_request(const EmbeddedAssetTable* table, std::string_view address,
                                              std::string_view origin, std::string_view policy) {
    // A null table, an empty origin or one not ending in "/", and an address outside the origin
    // all leave the request unanswered.
    if (table == nullptr || !address.starts_with(origin) || origin.empty() || origin.back() != '/') {
        return std::nullopt;
    }
    std::string_view path = address.substr(origin.size() - 1); // keeps the "/"
    path = path.substr(0, path.find_first_of("?#"));
    return serve_asset(*table, percent_decode(path), policy);
}

void BridgeRouter::route(AppHandle& app, const std::string& label, std::uint64_t document, bool local,
                         PageCall page_call, Responder responder) {
    Invocation call{std::move(page_call.command), std::move(page_call.args), std::move(responder), label};
    // Shell commands are routed before the locality test; shell_command applies its own capability
    // rule using `local`.
    if (call.command.starts_with("plugin:")) {
        shell_command(label, document, local, std::move(call));
        return;
    }
    // When string_arg yields no text, nothing is written, but the call still resolves null.
    if (call.command == "test:report" && test_hook_ && local) {
        // Only with an injected test script: lets it hand its findings to the test on standard error.
        if (auto text = string_arg(call, "text")) {
            std::fprintf(stderr, "test-report: %s\n", text->c_str());
        }
        call.responder.resolve("null");
        return;
    }
    // Program commands are closed to pages that are not local; the plugin and test branches above
    // are decided first.
    if (!local) {
        call.responder.reject_text("commands are only available to the app's own pages");
        return;
    }
    bool handled = false;
    if (handler_) {
        // A throwing handler counts as handled, so the page gets one rejection naming the command
        // and not the unknown-command one as well; the exception's own text is not passed on.
        try {
            handled = handler_(app, call);
        } catch (...) {
            handled = true;
            call.responder.reject_text("command `" + call.command + "` failed");
        }
    }
    if (!handled) {
        call.responder.reject_text(unknown_command_text(call.command));
    }
}

void BridgeRouter::shell_command(const std::string& label, std::uint64_t document, bool local, Invocation call) {
    // The capability check runs first, so a listen that is not allowed never creates a listener.
    if (!shell_command_allowed(context_.capabilities, call.command, label, local)) {
        call.responder.reject_text("shell command `" + call.command + "` is not allowed");
        return;
    }
    if (call.command == "plugin:event|listen") {
        auto event = string_arg(call, "event");
        if (!event) {
            call.responder.reject_text(event.error());
            return;
        }
        // find is called only on an object; any other args value gets the same rejection as a
        // missing handler.
        auto handler = call.args.is_object() ? call.args.find("handler") : call.args.end();
        if (handler == call.args.end() || !handler->is_number_unsigned()) {
            call.responder.reject_text("command `plugin:event|listen`: argument `handler` must be a callback id");
            return;
        }
        // Ids start at 1 and are never reused by this router; the page receives the id as a bare
        // number and passes it back as eventId.
        auto id = next_listener_++;
        listeners_[id] = Listener{*event, label, document, handler->get<std::uint64_t>()};
        call.responder.resolve(std::to_string(id));
        return;
    }
    if (call.command == "plugin:event|unlisten") {
        auto event_id = call.args.is_object() ? call.args.find("eventId") : call.args.end();
        if (event_id == call.args.end() || !event_id->is_number_unsigned()) {
            call.responder.reject_text("command `plugin:event|unlisten`: argument `eventId` must be a listener id");
            return;
        }
        auto found = listeners_.find(event_id->get<std::uint64_t>());
        // An unknown id, or one owned by another window, is left alone and still resolves null, so
        // a repeated unlisten is harmless.
        if (found != listeners_.end() && found->second.window_label == label) {
            listeners_.erase(found);
        }
        call.responder.resolve("null");
        return;
    }
    call.responder.reject_text("shell command `" + call.command + "` is not supported");
}

Outcome<std::vector<BridgeRouter::Delivery>> BridgeRouter::deliveries(std::string_view event,
                                                                      std::string_view payload_json) const {
    // The payload is parsed once per emit, and the same value is placed in every listener's
    // message.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
        return shell_error("event payload is not JSON");
    }
    std::vector<Delivery> out;
    // The map yields deliveries in rising listener id order.
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) {
            continue;
        }
        nlohmann::json message = {{"event", listener.event}, {"id", id}, {"payload", payload}};
        // The replace error handler turns invalid UTF-8 into replacement characters instead of
        // throwing during the dump.
        out.push_back({listener.window_label, listener.document, listener.handler,
                       message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    return out;
}

void BridgeRouter::forget(const std::string& label) {
    // Matches by window label alone, so subscriptions of every document of that window end.
    std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window_label == label; });
}

} // namespace tolmar::shell
