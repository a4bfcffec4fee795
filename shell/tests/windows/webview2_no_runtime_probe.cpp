// What the desktop program does with its window's web view, and nothing more: the DLL search limited to the
// system folder and the program's own, a window on the UI thread, its WebView2 engine, and the message loop
// until creation has finished. A failure goes to standard error and the program exits 1; on a system with the
// runtime it exits 0 once the engine is ready. The window is a message-only one, which needs no display: the
// runtime is never reached here, and the engine hands the window to nothing before it is.
#include <windows.h>

#include <cstdio>
#include <optional>

#include "shell/windows/web_engine.h"

namespace {

using namespace tolmar::shell;

class Host final : public WebEngineHost {
public:
    void on_engine_ready(Outcome<void> created) override {
        result = created ? std::string() : created.error();
        PostQuitMessage(0);
    }
    std::optional<ServedAsset> serve(std::string_view) override { return std::nullopt; }
    void on_page_message(std::string_view, bool) override {}
    void on_new_document() override {}
    void on_page_process_ended() override {}
    void on_engine_failed(std::string_view text) override {
        result = std::string(text);
        PostQuitMessage(0);
    }
    std::optional<std::string> result;
};

int fail(const std::string& text) {
    std::fprintf(stderr, "cannot create the web view: %s\n", text.c_str());
    return 1;
}

} // namespace

int main() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"TolmarWebView2Probe";
    if (RegisterClassExW(&type) == 0) {
        return fail("cannot register the window class");
    }
    HWND window = CreateWindowExW(0, type.lpszClassName, L"probe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  type.hInstance, nullptr);
    if (window == nullptr) {
        return fail("cannot create the window");
    }
    Host host;
    WebEngineOptions options;
    options.parent = window;
    options.start_path = "index.html";
    options.identifier = "app.tolmarvpn.webview2-probe";
    auto engine = create_webview2_engine(options, host);
    if (!engine) {
        DestroyWindow(window);
        return fail(engine.error());
    }
    SetTimer(window, 1, 60000, nullptr);
    MSG message;
    while (!host.result && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) {
            host.result = "no answer from the runtime within 60 seconds";
            break;
        }
        DispatchMessageW(&message);
    }
    engine->reset();
    DestroyWindow(window);
    if (!host.result || !host.result->empty()) {
        return fail(host.result.value_or("the message loop ended"));
    }
    return 0;
}
