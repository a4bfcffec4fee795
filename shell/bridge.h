// The bridge between a page and the shell, apart from the web engine that carries it: the script injected into
// every page, the texts that travel, and the routing of a page's calls and of events to their listeners.
//
// The script gives the page its whole view of the shell, a plain extensible object:
//
//   window.__TOLMAR__.invoke(cmd, args) -> Promise   resolves with the command's JSON answer, rejects with
//                                                    its JSON rejection (an object or a plain text)
//
// Events: the page installs window.__TOLMAR__.dispatch(handlerId, event) and subscribes with the shell command
// plugin:event|listen {event, handler}, which answers an event id; the shell then calls
// window.__TOLMAR__.dispatch(handlerId, {event, id, payload}) for every emit of that event, until
// plugin:event|unlisten {event, eventId} or a new document.
//
// Two channels carry calls, whichever the engine offers:
// - a script-message handler "ipc" that answers each message (WebKit): the page posts {"cmd","args"}; the
//   answer is one string, answer_envelope(): {"ok":true,"value":...} or {"ok":false,"error":...};
// - a posted-message channel (window.chrome.webview): the page posts {"call":N,"cmd","args"}; the shell posts
//   back posted_answer(): the envelope with "call":N first, and posted_event() for events.
// Answers travel as the JSON text the native side wrote, parsed once by the script, so the page receives
// objects with their members in the native order (an error's code before its message). JSON is taken at
// document start, before any page script could replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/embedded_assets.h"
#include "shell/invoke.h"
#include "shell/outcome.h"

namespace tolmar::shell {

extern const char bridge_script[];

std::string answer_envelope(bool ok, std::string_view json);
std::string posted_answer(std::uint64_t call, bool ok, std::string_view json);
// The script that hands one event to the page's dispatch (for engines that evaluate script).
std::string event_script(std::uint64_t handler, std::string_view message);
std::string posted_event(std::uint64_t handler, std::string_view message);

// One call as the page posted it; `call` is set on the posted-message channel.
struct PageCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::uint64_t> call;
};

// Fails with "malformed shell call" for anything but {"cmd": string, "args"?: any, "call"?: unsigned}.
[[nodiscard]] Outcome<PageCall> parse_page_call(std::string_view text);

// The embedded file that answers a request for `address`: none unless the address lies under `origin` (which
// ends with "/"). The path part loses its query and fragment and is percent-decoded, then serve_asset applies.
std::optional<ServedAsset> serve_page_request(const EmbeddedAssetTable* table, std::string_view address,
                                              std::string_view origin, std::string_view policy);

// Handles one program command from a page (see shell/application.h).
using CommandHandler = std::function<bool(AppHandle&, Invocation&)>;

// The calls of the pages and the listeners of their events. Event-loop thread only.
class BridgeRouter {
public:
    BridgeRouter(const AppContext& context, CommandHandler handler, bool test_hook)
        : context_(context), handler_(std::move(handler)), test_hook_(test_hook) {}

    // Answers or hands on one call from the page of window `label`, through `responder`. `document`: the number
    // the engine gave the calling document, where it numbers them (WebView2; 0 where the engine ties answers and
    // events to their document itself); the listeners it subscribes carry it.
    void route(AppHandle& app, const std::string& label, std::uint64_t document, bool local, PageCall call,
               Responder responder);

    // One event for one listener: the document `document` of `window_label` is to receive `message` for
    // `handler`, and no other document.
    struct Delivery {
        std::string window_label;
        std::uint64_t document = 0;
        std::uint64_t handler = 0;
        std::string message;
    };
    // The deliveries of one emit; fails when the payload is not JSON.
    [[nodiscard]] Outcome<std::vector<Delivery>> deliveries(std::string_view event,
                                                            std::string_view payload_json) const;
    // A new document replaced the page of `label`, or its window is gone: its subscriptions end.
    void forget(const std::string& label);

private:
    void shell_command(const std::string& label, std::uint64_t document, bool local, Invocation call);

    const AppContext& context_;
    CommandHandler handler_;
    bool test_hook_;
    struct Listener {
        std::string event;
        std::string window_label;
        std::uint64_t document;
        std::uint64_t handler;
    };
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_ = 1;
};

} // namespace tolmar::shell
