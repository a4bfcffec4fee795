// The WebView2 engine: the page in a WebView2 controller on the runtime installed on the system.
//
// WebView2Loader.dll is loaded by its full path from the program's own folder, never through the DLL search
// path, and only two entry points are taken from it: the installed runtime's version, asked for first so that a
// runtime too old is told apart from none, and the environment factory. The environment keeps its data in the
// user's local application data under the application's identifier (a program under Program Files cannot write
// beside itself), and no browser folder is named, so the installed runtime serves.
//
// The page's origin is a virtual host: every request under it is answered from the embedded files through
// WebResourceRequested, so none reaches the network, and a top-level navigation anywhere else is cancelled.
//
// Failed processes, as the runtime documents them: a render process that ended leaves an error page, and the
// shell loads the start page again; a browser process that ended takes the environment and the view with it,
// and both are made again; an unresponsive renderer is reported every few seconds while it lasts and may only be
// slow on a busy system, so it is waited for, and only one that stays unresponsive for unresponsive_bound gets a
// new view. The recovery runs from the event loop after the runtime's handler has returned. Each recovery counts
// against the recovery limit; one too many ends the program through the host.
//
// Interfaces newer than the first release are queried, never assumed: a runtime too old to have them fails
// creation with a text that names the version it needs.
#include "shell/windows/webview2_engine.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/text.h"
#include "shell/recovery_limit.h"

namespace tolmar::shell {

namespace webview2 {

namespace {

// minimum_runtime: ICoreWebView2_11 and ICoreWebView2Controller4 came last, with SDK 1.0.1185.39 for runtime 100.

// The page's own background (--bg of the page's style sheet): the view shows it before the first paint.
constexpr COREWEBVIEW2_COLOR page_background{255, 0x0b, 0x12, 0x20};

wchar_t* co_task_copy(std::wstring_view text) {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        text.copy(copy, text.size());
        copy[text.size()] = L'\0';
    }
    return copy;
}

// The environment's options: the page's language, the oldest runtime the engine works with and the browser
// arguments; no single sign-on with the system's account.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
public:
    static ComPtr<ICoreWebView2EnvironmentOptions> make(std::wstring language) {
        return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(std::move(language)));
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        return take(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return take(language_, value); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        return take(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) {
            return E_POINTER;
        }
        *allow = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        single_sign_on_ = allow;
        return S_OK;
    }

private:
    explicit EnvironmentOptions(std::wstring language)
        : arguments_(widen(browser_arguments)), language_(std::move(language)) {}
    ~EnvironmentOptions() override = default;

    static HRESULT give(const std::wstring& field, LPWSTR* value) {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = co_task_copy(field);
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT take(std::wstring& field, LPCWSTR value) {
        field = value != nullptr ? value : L"";
        return S_OK;
    }

    std::wstring arguments_;
    std::wstring language_;
    std::wstring target_version_ = minimum_runtime;
    BOOL single_sign_on_ = FALSE;
};

} // namespace

ComPtr<ICoreWebView2EnvironmentOptions> environment_options(std::wstring language) {
    return EnvironmentOptions::make(std::move(language));
}

namespace {

// The user's display language ("de-DE"), which the page reads back as navigator.language; empty when the
// system names none, and the runtime then takes its own default.
std::wstring system_ui_language() {
    ULONG count = 0;
    ULONG size = 0;
    if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) && size > 0) {
        std::wstring languages(size, L'\0');
        if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, languages.data(), &size) && count > 0) {
            return std::wstring(languages.c_str()); // the first of the list
        }
    }
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0) {
        return name;
    }
    return {};
}

Outcome<std::wstring> user_data_folder(const std::string& identifier) {
    if (identifier.empty()) {
        return shell_error("the web view has no application identifier to name its data folder");
    }
    PWSTR local = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    if (FAILED(result)) {
        CoTaskMemFree(local);
        return shell_error("cannot find the local application data folder: " + hresult_text(result));
    }
    std::wstring folder = local;
    CoTaskMemFree(local);
    return folder + L"\\" + widen(identifier);
}

bool same_ascii_text(wchar_t a, char b) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return lower(a) == lower(static_cast<wchar_t>(static_cast<unsigned char>(b)));
}

} // namespace

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

std::string hresult_text(HRESULT result) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                  nullptr);
    std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return message.empty() ? std::string(code) : narrow(message) + " (" + code + ")";
}

std::string environment_failure_text(HRESULT result) {
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return "the WebView2 runtime is not installed (" + hresult_text(result) +
               "); TolmarVPN needs the Microsoft Edge WebView2 Runtime, which Windows 11 ships and Windows 10 can "
               "install";
    }
    return "cannot create the WebView2 environment: " + hresult_text(result);
}

bool older_runtime(std::wstring_view version, std::wstring_view minimum) {
    // Up to four dot-separated numbers; anything after them (" beta") is the channel's name.
    auto parts = [](std::wstring_view text) {
        std::array<unsigned long long, 4> numbers{};
        std::size_t at = 0;
        for (std::size_t part = 0; part < numbers.size(); ++part) {
            std::size_t start = at;
            while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && numbers[part] < 1'000'000'000) {
                numbers[part] = numbers[part] * 10 + static_cast<unsigned>(text[at] - L'0');
                ++at;
            }
            if (at == start) {
                return std::optional<std::array<unsigned long long, 4>>();
            }
            if (part + 1 < numbers.size()) {
                if (at >= text.size() || text[at] != L'.') {
                    return std::optional<std::array<unsigned long long, 4>>();
                }
                ++at;
            }
        }
        if (at < text.size() && text[at] != L' ') {
            return std::optional<std::array<unsigned long long, 4>>();
        }
        return std::optional(numbers);
    };
    auto have = parts(version);
    auto need = parts(minimum);
    return have && need && *have < *need;
}

std::string too_old_text(std::string_view installed) {
    return "the WebView2 runtime is too old: TolmarVPN needs version " + narrow(minimum_runtime) + " or later, and " +
           (installed.empty() ? std::string("an older one") : std::string(installed)) +
           " is installed; update the Microsoft Edge WebView2 Runtime";
}

Outcome<std::filesystem::path> program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return shell_error("cannot find the program's folder: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        }
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

Outcome<Loader> load_loader(const std::filesystem::path& folder) {
    std::filesystem::path file = folder / L"WebView2Loader.dll";
    // By full path; what the loader itself links comes from the system folder only.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        DWORD error = GetLastError();
        std::string shown = narrow(file.native());
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_MOD_NOT_FOUND) {
            return shell_error("the WebView2 loader is missing: " + shown +
                               " must lie beside the program (it comes with it)");
        }
        return shell_error("cannot load the WebView2 loader " + shown + ": " +
                           hresult_text(HRESULT_FROM_WIN32(error)));
    }
    using CreateFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    FARPROC create = GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions");
    FARPROC version = GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString");
    if (create == nullptr || version == nullptr) {
        FreeLibrary(module);
        return shell_error("the WebView2 loader " + narrow(file.native()) + " has no " +
                           (create == nullptr ? "CreateCoreWebView2EnvironmentWithOptions"
                                              : "GetAvailableCoreWebView2BrowserVersionString"));
    }
    return Loader{reinterpret_cast<CreateFunction>(reinterpret_cast<void*>(create)),
                  reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(version))};
}

bool is_own_address(std::wstring_view uri) {
    std::string_view origin = web_engine_origin;
    if (uri.size() < origin.size()) {
        return false;
    }
    for (std::size_t i = 0; i < origin.size(); ++i) {
        if (!same_ascii_text(uri[i], origin[i])) {
            return false;
        }
    }
    return true;
}

std::string request_path(std::wstring_view uri) {
    std::string_view origin = web_engine_origin;
    std::wstring_view rest = uri.substr(std::min(uri.size(), origin.size() - 1)); // keeps the "/"
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    // The runtime hands addresses over escaped, so the text is ASCII; escapes stand for the bytes of UTF-8.
    return percent_decode(narrow(rest));
}

HRESULT serve_web_resource(ICoreWebView2Environment& environment, ICoreWebView2WebResourceRequestedEventArgs& args,
                           WebEngineHost& host) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    HRESULT result = args.get_Request(request.put());
    if (FAILED(result) || !request) {
        return FAILED(result) ? result : E_POINTER;
    }
    CoString uri;
    if (result = request->get_Uri(uri.put()); FAILED(result)) {
        return result;
    }
    if (!is_own_address(uri.view())) {
        return S_OK;
    }
    auto served = host.serve(request_path(uri.view()));
    ComPtr<IStream> content;
    std::wstring headers;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    if (served) {
        content = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(served->body.data()),
                                                           static_cast<UINT>(served->body.size())));
        if (!content) {
            return E_OUTOFMEMORY;
        }
        status = 200;
        reason = L"OK";
        headers = L"Content-Type: " + widen(served->content_type);
        if (served->content_security_policy) {
            headers += L"\r\nContent-Security-Policy: " + widen(*served->content_security_policy);
        }
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    result = environment.CreateWebResourceResponse(content.get(), status, reason, headers.c_str(), response.put());
    if (FAILED(result)) {
        return result;
    }
    return args.put_Response(response.get());
}

std::optional<PageMessage> page_message(ICoreWebView2WebMessageReceivedEventArgs& args) {
    CoString source;
    CoString text;
    if (FAILED(args.get_Source(source.put())) || FAILED(args.TryGetWebMessageAsString(text.put()))) {
        return std::nullopt;
    }
    return PageMessage{narrow(text.view()), is_own_address(source.view())};
}

HRESULT filter_navigation(ICoreWebView2NavigationStartingEventArgs& args) {
    CoString uri;
    HRESULT result = args.get_Uri(uri.put());
    if (FAILED(result) || !is_own_address(uri.view())) {
        return args.put_Cancel(TRUE);
    }
    return S_OK;
}

HRESULT refuse_new_window(ICoreWebView2NewWindowRequestedEventArgs& args) {
    return args.put_Handled(TRUE);
}

ProcessFailure process_failure(ICoreWebView2ProcessFailedEventArgs& args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args.get_ProcessFailedKind(&kind))) {
        return ProcessFailure::None;
    }
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        return ProcessFailure::BrowserEnded;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        return ProcessFailure::PageEnded;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return ProcessFailure::PageHangs;
    default:
        return ProcessFailure::None;
    }
}

bool is_editing_item(std::wstring_view name) {
    constexpr std::wstring_view kept[] = {L"cut", L"copy", L"paste", L"pasteAndMatchStyle", L"pasteAsPlainText",
                                          L"delete", L"selectAll"};
    for (auto entry : kept) {
        if (name == entry) {
            return true;
        }
    }
    return false;
}

HRESULT keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs& args) {
    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    HRESULT result = args.get_MenuItems(items.put());
    if (FAILED(result) || !items) {
        return FAILED(result) ? result : E_POINTER;
    }
    UINT32 count = 0;
    if (result = items->get_Count(&count); FAILED(result)) {
        return result;
    }
    // Decide first, remove after, from the end: a removal shifts the entries behind it.
    std::vector<UINT32> dropped;
    constexpr UINT32 no_separator = UINT32_MAX;
    UINT32 separator = no_separator; // a separator waiting for a kept entry after it
    bool kept_any = false;
    for (UINT32 i = 0; i < count; ++i) {
        ComPtr<ICoreWebView2ContextMenuItem> item;
        COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
        CoString name;
        if (FAILED(items->GetValueAtIndex(i, item.put())) || !item || FAILED(item->get_Kind(&kind))) {
            dropped.push_back(i);
            continue;
        }
        if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
            if (separator != no_separator || !kept_any) {
                dropped.push_back(i);
            } else {
                separator = i;
            }
            continue;
        }
        if (kind != COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU && SUCCEEDED(item->get_Name(name.put())) &&
            is_editing_item(name.view())) {
            kept_any = true;
            separator = no_separator;
            continue;
        }
        dropped.push_back(i);
    }
    if (separator != no_separator) {
        dropped.push_back(separator);
    }
    std::sort(dropped.begin(), dropped.end());
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        if (result = items->RemoveValueAtIndex(*it); FAILED(result)) {
            return result;
        }
    }
    return kept_any ? S_OK : args.put_Handled(TRUE);
}

namespace {

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>;
using ContentLoading = Handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>;
using ContextMenuRequested =
    Handler<ICoreWebView2ContextMenuRequestedEventHandler, IID_ICoreWebView2ContextMenuRequestedEventHandler>;
using FocusChanged = Handler<ICoreWebView2FocusChangedEventHandler, IID_ICoreWebView2FocusChangedEventHandler>;

// The engine's message-only window, on the UI thread: the recovery from a failed process is posted to it and
// runs from the event loop, once the runtime's handler that reported the failure has returned.
constexpr wchar_t engine_window_class[] = L"TolmarWebView2Engine";
constexpr UINT recover_message = WM_APP + 1;

class WebView2Engine final : public WebEngine {
public:
    using Clock = StallWatch::Clock;

    WebView2Engine(const WebEngineOptions& options, WebEngineHost& host, Loader loader, std::wstring data_folder,
                   std::function<Clock::time_point()> now)
        : options_(options), host_(host), loader_(std::move(loader)), data_folder_(std::move(data_folder)),
          now_(std::move(now)), language_(system_ui_language()) {}
    ~WebView2Engine() override {
        alive_.reset(); // handlers still held by the runtime now do nothing
        close_view();
        environment_.reset();
        if (window_ != nullptr) {
            DestroyWindow(window_); // a recovery still posted goes with it
        }
        if (com_initialised_) {
            CoUninitialize();
        }
    }

    Outcome<void> start() {
        HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (result == RPC_E_CHANGED_MODE) {
            return shell_error("the web view needs a single-threaded COM apartment, and the UI thread has another");
        }
        if (FAILED(result)) {
            return shell_error("cannot initialise COM for the web view: " + hresult_text(result));
        }
        com_initialised_ = true;
        if (auto made = make_window(); !made) {
            return made;
        }
        if (auto runtime = check_runtime(); !runtime) {
            return runtime;
        }
        starting_ = true;
        create_environment();
        starting_ = false;
        if (start_failure_) {
            return shell_error(*start_failure_);
        }
        return {};
    }

    void load_start_page() override {
        pending_load_ = Load::StartPage;
        if (ready_) {
            run_pending_load();
        }
    }
    void reload() override {
        pending_load_ = Load::Reload;
        if (ready_) {
            run_pending_load();
        }
    }
    std::uint64_t document() const override { return document_; }
    void post_to_page(std::string_view text, std::uint64_t document) override {
        if (document != document_) {
            return; // its document is gone
        }
        if (ready_) {
            view_->PostWebMessageAsString(widen(text).c_str());
        } else {
            pending_messages_.push_back({document, widen(text)});
        }
    }
    void set_bounds(const RECT& bounds) override {
        bounds_ = bounds;
        if (ready_) {
            controller_->put_Bounds(bounds);
            controller_->NotifyParentWindowPositionChanged();
        }
    }
    void set_visible(bool visible) override {
        visible_ = visible;
        if (ready_) {
            controller_->put_IsVisible(visible ? TRUE : FALSE);
        }
    }
    void focus() override {
        if (ready_) {
            controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        } else {
            focus_pending_ = true;
        }
    }
    void parent_moved() override {
        // Before readiness the view is told once it is ready.
        if (ready_) {
            controller_->NotifyParentWindowPositionChanged();
        }
    }

private:
    enum class Load { None, StartPage, Reload };
    // In order of weight: a heavier recovery includes the lighter ones.
    enum class Recovery { None, ReloadPage, RecreateView, RecreateEngine };

    // A handler that does nothing once the engine is gone, or once the view it was made for has been closed (a
    // completion or event the runtime still delivers for it).
    template <typename HandlerType, typename Function>
    ComPtr<typename HandlerType::InterfaceType> handler(Function body) {
        std::weak_ptr<bool> alive = alive_;
        return HandlerType::make([this, alive, attempt = attempt_, body](auto... args) -> HRESULT {
            if (alive.expired() || attempt != attempt_) {
                return S_OK;
            }
            return body(args...);
        });
    }

    Outcome<void> make_window() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW klass{};
        klass.cbSize = sizeof(klass);
        klass.lpfnWndProc = window_proc;
        klass.hInstance = instance;
        klass.lpszClassName = engine_window_class;
        if (RegisterClassExW(&klass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return shell_error("cannot create the web view's window: " +
                               hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        }
        window_ = CreateWindowExW(0, engine_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
        if (window_ == nullptr) {
            return shell_error("cannot create the web view's window: " +
                               hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        }
        return {};
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WebView2Engine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == recover_message) {
            self->recover();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    // The installed runtime, asked for without the oldest version the engine works with: the environment's
    // creation, which is given that version, reports an older runtime as missing. A failure of the question
    // other than "none is installed" is left to the creation, which says what is wrong.
    Outcome<void> check_runtime() {
        CoString version;
        HRESULT result = loader_.installed_version(nullptr, version.put());
        const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        if (result == missing || (SUCCEEDED(result) && version.view().empty())) {
            return shell_error(environment_failure_text(missing));
        }
        if (SUCCEEDED(result) && older_runtime(version.view(), minimum_runtime)) {
            return shell_error(too_old_text(narrow(version.view())));
        }
        return {};
    }

    void create_environment() {
        auto completed = handler<EnvironmentCompleted>([this](HRESULT result, ICoreWebView2Environment* environment) {
            on_environment(result, environment);
            return S_OK;
        });
        auto options = environment_options(language_);
        HRESULT result = loader_.create_environment(nullptr, data_folder_.c_str(), options.get(), completed.get());
        if (FAILED(result)) {
            fail(environment_failure_text(result));
        }
    }

    void on_environment(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            fail(environment_failure_text(FAILED(result) ? result : E_POINTER));
            return;
        }
        environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
        create_controller();
    }

    void create_controller() {
        auto completed = handler<ControllerCompleted>([this](HRESULT created, ICoreWebView2Controller* controller) {
            on_controller(created, controller);
            return S_OK;
        });
        HRESULT result = environment_->CreateCoreWebView2Controller(options_.parent, completed.get());
        if (FAILED(result)) {
            fail("cannot create the web view: " + hresult_text(result));
        }
    }

    void on_controller(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            fail("cannot create the web view: " + hresult_text(FAILED(result) ? result : E_POINTER));
            return;
        }
        controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
        if (auto configured = configure(); !configured) {
            fail(configured.error());
        }
    }

    // The text for a runtime that lacks an interface the engine needs.
    std::string too_old() const {
        CoString version;
        std::string installed;
        if (environment_ && SUCCEEDED(environment_->get_BrowserVersionString(version.put()))) {
            installed = narrow(version.view());
        }
        return too_old_text(installed);
    }

    Outcome<void> configure() {
        auto controller4 = ComPtr<ICoreWebView2Controller4>::query(controller_.get(), IID_ICoreWebView2Controller4);
        if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
            return shell_error("cannot reach the web view of its controller");
        }
        auto view11 = ComPtr<ICoreWebView2_11>::query(view_.get(), IID_ICoreWebView2_11);
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(view_->get_Settings(settings.put())) || !settings) {
            return shell_error("cannot reach the web view's settings");
        }
        auto settings4 = ComPtr<ICoreWebView2Settings4>::query(settings.get(), IID_ICoreWebView2Settings4);
        if (!controller4 || !view11 || !settings4) {
            return shell_error(too_old());
        }

        settings4->put_IsScriptEnabled(options_.javascript_enabled ? TRUE : FALSE);
        settings4->put_IsWebMessageEnabled(TRUE);
        settings4->put_AreDevToolsEnabled(FALSE);
        settings4->put_IsZoomControlEnabled(FALSE);
        settings4->put_IsStatusBarEnabled(FALSE);
        // Reload, back, print and the rest of the browser's keys do nothing; editing keys still work.
        settings4->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        settings4->put_IsGeneralAutofillEnabled(TRUE);
        controller4->put_DefaultBackgroundColor(page_background);
        controller4->put_AllowExternalDrop(TRUE);
        // Bounds are physical pixels; the view follows its monitor's scale as it changes.
        controller4->put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS);
        controller4->put_ShouldDetectMonitorScaleChanges(TRUE);

        EventRegistrationToken token{};
        HRESULT result = view_->AddWebResourceRequestedFilter(widen(std::string(web_engine_origin) + "*").c_str(),
                                                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (SUCCEEDED(result)) {
            result = view_->add_WebResourceRequested(
                handler<ResourceRequested>([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                    return args != nullptr && environment_ ? serve_web_resource(*environment_.get(), *args, host_)
                                                           : E_POINTER;
                }).get(),
                &token);
        }
        if (SUCCEEDED(result)) {
            result = view_->add_WebMessageReceived(
                handler<MessageReceived>([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                    // The page's script ran: its renderer answers.
                    stall_.clear();
                    if (args != nullptr) {
                        if (auto message = page_message(*args)) {
                            host_.on_page_message(message->text, message->local);
                        }
                    }
                    return S_OK;
                }).get(),
                &token);
        }
        if (SUCCEEDED(result)) {
            result = view_->add_NavigationStarting(
                handler<NavigationStarting>([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    return args != nullptr ? filter_navigation(*args) : E_POINTER;
                }).get(),
                &token);
        }
        if (SUCCEEDED(result)) {
            // Raised for each new document before anything of it runs, the start scripts included.
            result = view_->add_ContentLoading(handler<ContentLoading>([this](ICoreWebView2*,
                                                                              ICoreWebView2ContentLoadingEventArgs*) {
                                                   ++document_;
                                                   stall_.clear();
                                                   host_.on_new_document();
                                                   return S_OK;
                                               }).get(),
                                               &token);
        }
        if (SUCCEEDED(result)) {
            result = view_->add_NewWindowRequested(
                handler<NewWindowRequested>([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    return args != nullptr ? refuse_new_window(*args) : E_POINTER;
                }).get(),
                &token);
        }
        if (SUCCEEDED(result)) {
            result = view_->add_ProcessFailed(
                handler<ProcessFailed>([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                    if (args != nullptr) {
                        on_process_failed(process_failure(*args));
                    }
                    return S_OK;
                }).get(),
                &token);
        }
        if (SUCCEEDED(result)) {
            result = view11->add_ContextMenuRequested(
                handler<ContextMenuRequested>([](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                    return args != nullptr ? keep_editing_items(*args) : E_POINTER;
                }).get(),
                &token);
        }
        // Whether the view holds the keyboard focus, so that a view made again after a failure gets it back.
        auto focus_becomes = [this](bool focused) {
            return handler<FocusChanged>([this, focused](ICoreWebView2Controller*, IUnknown*) {
                focused_ = focused;
                return S_OK;
            });
        };
        if (SUCCEEDED(result)) {
            result = controller_->add_GotFocus(focus_becomes(true).get(), &token);
        }
        if (SUCCEEDED(result)) {
            result = controller_->add_LostFocus(focus_becomes(false).get(), &token);
        }
        if (FAILED(result)) {
            return shell_error("cannot set the web view up: " + hresult_text(result));
        }

        // Ready once every start script is in place, so the first document already runs them.
        scripts_left_ = options_.document_start_scripts.size();
        if (scripts_left_ == 0) {
            become_ready();
            return {};
        }
        for (const auto& script : options_.document_start_scripts) {
            result = view_->AddScriptToExecuteOnDocumentCreated(
                widen(script).c_str(), handler<ScriptAdded>([this](HRESULT added, LPCWSTR) {
                                           if (FAILED(added)) {
                                               fail("cannot add the page's start script: " + hresult_text(added));
                                           } else if (scripts_left_ > 0 && --scripts_left_ == 0) {
                                               become_ready();
                                           }
                                           return S_OK;
                                       }).get());
            if (FAILED(result)) {
                return shell_error("cannot add the page's start script: " + hresult_text(result));
            }
        }
        return {};
    }

    void become_ready() {
        if (failed_ || ready_) {
            return;
        }
        ready_ = true;
        if (bounds_) {
            controller_->put_Bounds(*bounds_);
        }
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        // The parent may have moved while the view was being made.
        controller_->NotifyParentWindowPositionChanged();
        run_pending_load();
        if (std::exchange(focus_pending_, false) || focused_) {
            controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        for (const auto& message : std::exchange(pending_messages_, {})) {
            if (message.document == document_) {
                view_->PostWebMessageAsString(message.text.c_str());
            }
        }
        if (!reported_ready_) {
            reported_ready_ = true;
            host_.on_engine_ready({});
        }
    }

    void run_pending_load() {
        switch (std::exchange(pending_load_, Load::None)) {
        case Load::StartPage:
            view_->Navigate(widen(std::string(web_engine_origin) + options_.start_path).c_str());
            break;
        case Load::Reload:
            view_->Reload();
            break;
        case Load::None:
            break;
        }
    }

    // Inside the runtime's ProcessFailed handler: decides, and posts the recovery.
    void on_process_failed(ProcessFailure failure) {
        if (failed_) {
            return;
        }
        Recovery wanted = Recovery::None;
        switch (failure) {
        case ProcessFailure::None:
            return;
        case ProcessFailure::PageHangs:
            // An unresponsive renderer may only be slow on a busy system, and the report repeats while it lasts:
            // only one that has lasted is acted on, and counts as a failure. Loading the page again would go to
            // the same renderer; a new view gets a new one.
            if (!ready_ || !stall_.report(now_())) {
                return;
            }
            wanted = Recovery::RecreateView;
            break;
        case ProcessFailure::PageEnded:
            wanted = Recovery::ReloadPage;
            break;
        case ProcessFailure::BrowserEnded:
            wanted = Recovery::RecreateEngine;
            break;
        }
        stall_.clear();
        // The page's document is gone: what is still meant for it goes nowhere.
        ++document_;
        bool posted = pending_recovery_ != Recovery::None;
        pending_recovery_ = std::max(pending_recovery_, wanted);
        if (!posted && !PostMessageW(window_, recover_message, 0, 0)) {
            pending_recovery_ = Recovery::None;
            fail("cannot recover the web view: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        }
    }

    // From the event loop, after the handler that reported the failure has returned.
    void recover() {
        Recovery recovery = std::exchange(pending_recovery_, Recovery::None);
        if (recovery == Recovery::None || failed_) {
            return;
        }
        if (!limit_.allow(now_())) {
            fail(RecoveryLimit::text());
            return;
        }
        switch (recovery) {
        case Recovery::RecreateEngine:
            // The environment went with its browser process: everything is made again, and calls wait until the
            // new view is ready.
            close_view();
            environment_.reset();
            create_environment();
            break;
        case Recovery::RecreateView:
            // The browser process lives on; the hung renderer goes with the view that used it.
            close_view();
            create_controller();
            break;
        case Recovery::ReloadPage:
        case Recovery::None:
            break;
        }
        if (!failed_) {
            host_.on_page_process_ended();
        }
    }

    void close_view() {
        ready_ = false;
        scripts_left_ = 0;
        ++attempt_;
        if (controller_) {
            controller_->Close();
        }
        view_.reset();
        controller_.reset();
    }

    // Creation failed, or the engine cannot go on: reported once, before readiness as the creation's outcome.
    void fail(std::string text) {
        if (failed_) {
            return;
        }
        failed_ = true;
        pending_recovery_ = Recovery::None;
        close_view();
        environment_.reset();
        if (starting_) {
            start_failure_ = std::move(text);
        } else if (!reported_ready_) {
            reported_ready_ = true;
            host_.on_engine_ready(shell_error(std::move(text)));
        } else {
            host_.on_engine_failed(text);
        }
    }

    WebEngineOptions options_;
    WebEngineHost& host_;
    Loader loader_;
    std::wstring data_folder_;
    std::function<Clock::time_point()> now_;
    std::wstring language_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    HWND window_ = nullptr;
    bool com_initialised_ = false;
    bool starting_ = false;
    std::optional<std::string> start_failure_;
    bool reported_ready_ = false;
    bool failed_ = false;
    bool ready_ = false;
    std::size_t scripts_left_ = 0;
    // Counts the views made: a handler made for an earlier one does nothing.
    std::uint64_t attempt_ = 0;
    std::uint64_t document_ = 0;
    RecoveryLimit limit_;
    StallWatch stall_;
    Recovery pending_recovery_ = Recovery::None;

    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;

    // What the shell asked for before the view was ready, and what a view made again gets.
    std::optional<RECT> bounds_;
    bool visible_ = true;
    bool focused_ = false;
    Load pending_load_ = Load::None;
    bool focus_pending_ = false;
    struct PendingMessage {
        std::uint64_t document;
        std::wstring text;
    };
    std::vector<PendingMessage> pending_messages_;
};

} // namespace

Outcome<std::unique_ptr<WebEngine>> create_engine(const WebEngineOptions& options, WebEngineHost& host, Loader loader,
                                                  std::wstring data_folder,
                                                  std::function<StallWatch::Clock::time_point()> now) {
    auto engine =
        std::make_unique<WebView2Engine>(options, host, std::move(loader), std::move(data_folder), std::move(now));
    if (auto started = engine->start(); !started) {
        return tl::unexpected(started.error());
    }
    return std::unique_ptr<WebEngine>(std::move(engine));
}

} // namespace webview2

Outcome<std::unique_ptr<WebEngine>> create_webview2_engine(const WebEngineOptions& options, WebEngineHost& host) {
    auto folder = webview2::program_folder();
    if (!folder) {
        return tl::unexpected(folder.error());
    }
    auto loader = webview2::load_loader(*folder);
    if (!loader) {
        return tl::unexpected(loader.error());
    }
    auto data_folder = webview2::user_data_folder(options.identifier);
    if (!data_folder) {
        return tl::unexpected(data_folder.error());
    }
    return webview2::create_engine(options, host, std::move(*loader), std::move(*data_folder),
                                   [] { return std::chrono::steady_clock::now(); });
}

} // namespace tolmar::shell
