// The Win32 shell: one UI thread with a GetMessageW loop, a message-only window that runs what other threads
// post, the windows with their web-view engines and the notification-area icons.
#include "shell/application.h"

#include "shell/windows/application_impl.h"
#include "shell/windows/text.h"
#include "shell/windows/tray.h"
#include "shell/windows/window.h"

namespace tolmar::shell {

namespace {

constexpr wchar_t message_class[] = L"TolmarShellMessages";

} // namespace

App::Impl::Impl(AppContext context, Builder& builder) : AppCore(std::move(context), builder) {}

// Whatever could still post goes first: the single-instance listener, the program's threads, then the worker
// pool, whose running tasks finish (their posts fail now) and are joined. Only then do the trays and windows go,
// and last the message window.
App::Impl::~Impl() {
    posted_.close();
    if (guard_) {
        guard_->stop_listening();
    }
    threads_.stop_all();
    pool_.stop();
    trays_.clear();
    windows_.clear();
    if (message_window_ != nullptr) {
        DestroyWindow(message_window_);
    }
}

Outcome<std::unique_ptr<App::Impl>> App::Impl::create(AppContext context, Builder& builder,
                                                      std::unique_ptr<SingleInstanceGuard> guard) {
    auto impl = std::make_unique<Impl>(std::move(context), builder);
    impl->guard_ = std::move(guard);
    if (auto ready = impl->init(); !ready) {
        return tl::unexpected(ready.error());
    }
    return impl;
}

Outcome<void> App::Impl::init() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    klass.lpfnWndProc = message_proc;
    klass.hInstance = instance;
    klass.lpszClassName = message_class;
    if (RegisterClassExW(&klass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return shell_error("cannot create the event loop: " + windows_error_text(GetLastError()));
    }
    message_window_ = CreateWindowExW(0, message_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (message_window_ == nullptr) {
        return shell_error("cannot create the event loop: " + windows_error_text(GetLastError()));
    }
    posted_.set_wake([window = message_window_] { return PostMessageW(window, run_posted_message, 0, 0) != FALSE; });
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (context_.assets != nullptr) {
        context_.assets->setup();
    }
    if (guard_) {
        guard_->start_listening([this](Handover handover) {
            run_on_main_thread([this, handover = std::move(handover)] { hand_over(handover); });
        });
    }
    return {};
}

LRESULT CALLBACK App::Impl::message_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<App::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == run_posted_message) {
        self->posted_.run_pending();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void App::Impl::end_loop(int code) {
    if (loop_quit_) {
        return;
    }
    loop_quit_ = true;
    exit_code_ = code;
    posted_.close();
    PostQuitMessage(code);
}

int App::Impl::run() {
    // The windows are made once the loop runs, as the first posted closure.
    bool started = posted_.post([this] { create_windows(); });
    if (started) {
        // Until the WM_QUIT of end_loop, which the loop takes, so that none is left for a later loop on this thread.
        MSG message;
        for (;;) {
            BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0 || got == -1) {
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    posted_.close();
    cleanup_before_exit();
    return exit_code_;
}

std::unique_ptr<CoreWindow> App::Impl::new_window(const WindowConfig& config) {
    return std::make_unique<ShellWindow>(*this, config);
}

std::unique_ptr<CoreTray> App::Impl::new_tray(TrayIconOptions options) {
    return std::make_unique<ShellTray>(*this, std::move(options));
}

bool App::Impl::tray_click_may_follow() const {
    if (trays_.empty()) {
        return false;
    }
    for (const auto& tray : trays_) {
        if (static_cast<const ShellTray&>(*tray).pointer_presses()) {
            return true;
        }
    }
    // The press activates the notification area, and a quick click is over, its button up again, before that
    // loss is handled here; the icon's messages for the click come after it. While activation is still on its
    // way the foreground is nobody's yet: that too may be the click.
    HWND foreground = GetForegroundWindow();
    if (foreground == nullptr) {
        return true;
    }
    HWND area = FindWindowW(L"Shell_TrayWnd", nullptr);
    return area != nullptr && GetWindowThreadProcessId(foreground, nullptr) == GetWindowThreadProcessId(area, nullptr);
}

void App::Impl::tray_clicked() {
    for (auto& window : windows_) {
        static_cast<ShellWindow&>(*window).release_focus_loss();
    }
}

bool App::Impl::owns_window(HWND window) const {
    if (window == nullptr) {
        return false;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId();
}

Outcome<void> App::Impl::emit(std::string_view event, std::string_view payload_json) {
    auto deliveries = router_.deliveries(event, payload_json);
    if (!deliveries) {
        return tl::unexpected(deliveries.error());
    }
    for (const auto& delivery : *deliveries) {
        if (auto* window = static_cast<ShellWindow*>(get_window(delivery.window_label))) {
            window->post_to_page(posted_event(delivery.handler, delivery.message), delivery.document);
        }
    }
    return {};
}

Outcome<std::filesystem::path> App::Impl::resource_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return shell_error("cannot find the program's folder");
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) {
            return shell_error("cannot find the program's folder");
        }
        path.resize(path.size() * 2);
    }
    std::filesystem::path exe(path);
    if (!exe.has_parent_path()) {
        return shell_error("cannot find the program's folder");
    }
    return exe.parent_path();
}

void App::Impl::on_page_message(ShellWindow& window, std::string_view text, bool local) {
    auto call = parse_page_call(text);
    if (!call || !call->call) {
        // Without a call number there is nobody to answer.
        return;
    }
    auto number = *call->call;
    std::string label = window.label();
    // Call numbers start again in every document: the answer goes to the document that called, or nowhere.
    auto document = window.document();
    // The answer carries only the window's label, the document and the number across threads; after the loop
    // has ended it is dropped.
    Responder responder([this, label, document, number](bool ok, std::string json) {
        run_on_main_thread([this, label, document, number, ok, json = std::move(json)] {
            auto* target = static_cast<ShellWindow*>(get_window(label));
            if (target == nullptr) {
                return;
            }
            if (!nlohmann::json::accept(json)) {
                target->post_to_page(posted_answer(number, false, "\"the answer is not JSON\""), document);
                return;
            }
            target->post_to_page(posted_answer(number, ok, json), document);
        });
    });
    router_.route(*this, label, document, local, std::move(*call), std::move(responder));
}

} // namespace tolmar::shell
