// The web-view engine of a Win32 window, as the rest of shell/windows sees it. The window owns one engine; the
// engine draws the page inside the window's client area and carries text both ways:
//
//   page -> shell   WebEngineHost::on_page_message(text, local): one call the page posted, as the JSON text
//                   {"call":N,"cmd":"...","args":{...}} (the injected bridge script writes it).
//   shell -> page   WebEngine::post_to_page(text, document): an answer {"call":N,"ok":true,"value":...} or
//                   {"call":N,"ok":false,"error":...}, or an event {"handler":H,"event":{...}}; the bridge script
//                   reads it (shell/bridge.h has both texts).
//
// Documents are numbered: each new document of the page, and the end of one with its process, makes the number
// higher (WebEngine::document). A call belongs to the document that was current when the engine handed it over,
// and what the shell posts back names that document; a text for a document that is gone is dropped, so an answer
// or event of the old page never reaches the next one (whose call numbers and handlers start again at 1).
//
// The engine knows nothing of commands, listeners or the envelope beyond carrying the text unchanged. Threads:
// everything here, the engine's calls into its host included, happens on the UI thread (the thread with the
// message loop that created the window).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.h"
#include "shell/outcome.h"

namespace tolmar::shell {

// The page's origin: every page the engine shows lies under it, and only calls from it are `local`.
inline constexpr char web_engine_origin[] = "https://tolmar.localhost/";

// What the shell gives the engine to build a page from.
struct WebEngineOptions {
    // The window the engine draws into; the engine's own windows are its children.
    HWND parent = nullptr;
    // The start page's path below the origin, such as "index.html" (no leading "/").
    std::string start_path;
    // Scripts run in the top frame of every document at its start, before the page's own, in this order. The
    // first is the shell's bridge script.
    std::vector<std::string> document_start_scripts;
    bool javascript_enabled = true;
    // The application's identifier; it names the engine's own data folder under the user's local application
    // data, where the engine keeps what it cannot run without.
    std::string identifier;
};

// The shell's side, called by the engine on the UI thread.
class WebEngineHost {
public:
    virtual ~WebEngineHost() = default;

    // Creation has finished, well or not; called once, possibly before create_web_engine has returned. A failure
    // is the engine's description of it, and the window cannot show a page.
    virtual void on_engine_ready(Outcome<void> created) = 0;
    // The response to a request for `path` under the origin (percent-decoding done, leading "/" kept, query and
    // fragment removed): the body, its content type and the page's content security policy header. None: the
    // engine answers 404.
    virtual std::optional<ServedAsset> serve(std::string_view path) = 0;
    // A message the page posted. `local`: the document that sent it lies under the origin. The message belongs
    // to the document WebEngine::document names during this call.
    virtual void on_page_message(std::string_view text, bool local) = 0;
    // A new document has replaced the page (a navigation was committed, a reload).
    virtual void on_new_document() = 0;
    // The page's document is gone: the process that drew it ended (a crash, a kill) or stayed unresponsive too
    // long, or the engine's browser process ended and the engine made its view again. The shell loads the start
    // page unless it is ending.
    virtual void on_page_process_ended() = 0;
    // The engine cannot go on after it was ready: its processes failed too often within a short time, or it
    // could not be created again after its browser process ended. `text` says why; the shell ends the program
    // with it.
    virtual void on_engine_failed(std::string_view text) = 0;
};

// One page inside one window. Calls made before on_engine_ready reported success are kept and carried out once
// the engine is ready (the last of each kind for bounds and loads; all messages, in order). So are they while the
// engine makes its view again after a failure, and the new view gets the bounds, visibility and focus the old one
// had.
//
// The engine lets the page navigate only to addresses under the origin and never opens another window; its
// context menu holds at most the editing entries; it keeps no cache or storage on disk beyond what the engine
// itself cannot run without.
class WebEngine {
public:
    virtual ~WebEngine() = default;

    // Loads the start page afresh.
    virtual void load_start_page() = 0;
    // Reloads the current document.
    virtual void reload() = 0;
    // The number of the document the page shows now (0 before the first).
    virtual std::uint64_t document() const = 0;
    // Hands one text to the page's bridge script, if `document` is still the page's document; otherwise the text
    // is dropped.
    virtual void post_to_page(std::string_view text, std::uint64_t document) = 0;
    // The area the page fills, in the parent's client coordinates (physical pixels).
    virtual void set_bounds(const RECT& bounds) = 0;
    // Shows or hides the page with its window.
    virtual void set_visible(bool visible) = 0;
    // Gives the keyboard focus to the page.
    virtual void focus() = 0;
    // The parent window moved on the screen (its size may be the same): the view places what it draws outside
    // its bounds (a select's list) and its accessibility bounds from the parent's position.
    virtual void parent_moved() = 0;
};

// Builds the engine for `options.parent` and starts its creation; the result is reported to `host`, which must
// outlive the engine. Fails at once when the engine cannot even begin (its runtime is missing, for example); the
// text then says why. The window treats either failure as fatal.
//
// Which engine: the WebView2 engine (shell/windows/webview2_engine.cpp, create_webview2_engine). In a build with
// the test hooks, the environment may choose the test engine instead (shell/windows/test_engine.cpp).
[[nodiscard]] Outcome<std::unique_ptr<WebEngine>> create_web_engine(const WebEngineOptions& options,
                                                                    WebEngineHost& host);

// The WebView2 engine's own factory, which create_web_engine calls.
[[nodiscard]] Outcome<std::unique_ptr<WebEngine>> create_webview2_engine(const WebEngineOptions& options,
                                                                         WebEngineHost& host);

} // namespace tolmar::shell
