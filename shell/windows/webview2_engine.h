// The WebView2 engine's parts that act on the SDK's own interfaces: small COM helpers, the loader of
// WebView2Loader.dll, one function per event the engine handles, the rule for an unresponsive renderer, and the
// engine itself on a loader and a clock it is given (create_engine). webview2_engine.cpp wires them to the
// runtime's events; the tests drive them, and the engine, with fakes of the same interfaces. Everything here runs
// on the UI thread, as WebView2 calls its handlers there.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/outcome.h"
#include "shell/windows/web_engine.h"

namespace tolmar::shell::webview2 {

// An owned COM reference: Release on destruction, AddRef on copy.
template <typename T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already holds.
    static ComPtr adopt(T* owned) {
        ComPtr ptr;
        ptr.ptr_ = owned;
        return ptr;
    }
    // Adds a reference of its own.
    static ComPtr share(T* borrowed) {
        if (borrowed != nullptr) {
            borrowed->AddRef();
        }
        return adopt(borrowed);
    }
    // The interface `iid` of `from`, or null when it does not have it.
    template <typename From> static ComPtr query(From* from, const IID& iid) {
        void* out = nullptr;
        if (from == nullptr || FAILED(from->QueryInterface(iid, &out))) {
            return {};
        }
        return adopt(static_cast<T*>(out));
    }

    void reset() {
        if (ptr_ != nullptr) {
            std::exchange(ptr_, nullptr)->Release();
        }
    }
    // For an out-parameter: drops what is held and hands over the slot.
    T** put() {
        reset();
        return &ptr_;
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// A string the runtime allocated with CoTaskMemAlloc.
class CoString {
public:
    CoString() = default;
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    ~CoString() { CoTaskMemFree(text_); }
    LPWSTR* put() {
        CoTaskMemFree(std::exchange(text_, nullptr));
        return &text_;
    }
    std::wstring_view view() const { return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view(); }

private:
    LPWSTR text_ = nullptr;
};

// IUnknown for an object of ours that implements one interface of the SDK, `Interface` with the identifier `iid`:
// made with one reference, which its maker holds, and deleted with the last.
template <typename Interface, const IID& iid> class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) final {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(wanted, iid) || IsEqualIID(wanted, IID_IUnknown)) {
            AddRef();
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() final { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() final {
        ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

template <typename Interface, const IID& iid, typename Signature = decltype(&Interface::Invoke)> class Handler;

// A completion or event handler of the SDK (an interface whose one method is Invoke) that calls a function.
// An exception from the function becomes E_FAIL: none crosses into the runtime.
template <typename Interface, const IID& iid, typename Class, typename... Args>
class Handler<Interface, iid, HRESULT (Class::*)(Args...)> final : public ComObject<Interface, iid> {
public:
    using InterfaceType = Interface;
    using Function = std::function<HRESULT(Args...)>;

    static ComPtr<Interface> make(Function function) {
        return ComPtr<Interface>::adopt(new Handler(std::move(function)));
    }

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    explicit Handler(Function function) : function_(std::move(function)) {}
    ~Handler() override = default;

    Function function_;
};

// UTF-8 and UTF-16, as the runtime takes and gives text; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// "{message} (0x{hresult})": the system's text for an HRESULT.
std::string hresult_text(HRESULT result);

// The failure text when the environment cannot be created: a missing runtime is named as such.
std::string environment_failure_text(HRESULT result);

// The oldest runtime with every interface the engine uses.
inline constexpr wchar_t minimum_runtime[] = L"100.0.1185.39";
// Whether `version`, as the loader reports one ("100.0.1185.39", with a channel name after a space on a preview
// channel), is older than `minimum`. A version that cannot be read is not taken for an older one: the
// environment's creation then decides.
bool older_runtime(std::wstring_view version, std::wstring_view minimum);
// The failure text for a runtime older than minimum_runtime; `installed` is its version, or empty when unknown.
std::string too_old_text(std::string_view installed);

// The renderer runs the page's script in its interpreter. The page is one small script that runs a few
// milliseconds at a time; compiled code would cost memory and a region writable and executable at once.
inline constexpr char browser_arguments[] = "--js-flags=--jitless";
// The options the environment is created with: `language` for the page, the oldest runtime the engine works
// with, `browser_arguments`, and no single sign-on with the system's account.
ComPtr<ICoreWebView2EnvironmentOptions> environment_options(std::wstring language);

// The loader's entry points the engine calls: CreateCoreWebView2EnvironmentWithOptions, and
// GetAvailableCoreWebView2BrowserVersionString, which names the installed runtime whatever its version (the
// environment's creation, given the oldest version the engine works with, reports an older runtime as missing).
struct Loader {
    std::function<HRESULT(PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed)>
        create_environment;
    std::function<HRESULT(PCWSTR browser_folder, LPWSTR* version)> installed_version;
};

// WebView2Loader.dll from `folder` (the program's own, never the search path) and its entry points. The module
// stays loaded for the life of the process. Fails with a text that names the missing or broken file.
[[nodiscard]] Outcome<Loader> load_loader(const std::filesystem::path& folder);

// The folder of the running program.
[[nodiscard]] Outcome<std::filesystem::path> program_folder();

// Whether `uri` lies under the page's origin (web_engine_origin; the scheme and host compare without regard to
// case, as the runtime may report them either way).
bool is_own_address(std::wstring_view uri);

// The path part of an address under the origin: percent-decoded, leading "/" kept, query and fragment removed.
std::string request_path(std::wstring_view uri);

// A request for the page's origin: answered from `host` (the body, its content type and the page's content
// security policy), or 404 when it has nothing for the path. Requests for other addresses are left alone.
HRESULT serve_web_resource(ICoreWebView2Environment& environment, ICoreWebView2WebResourceRequestedEventArgs& args,
                           WebEngineHost& host);

// The text of a message the page posted and whether its document lies under the origin; none when the message
// is not a string (the bridge script posts nothing else).
struct PageMessage {
    std::string text;
    bool local = false;
};
std::optional<PageMessage> page_message(ICoreWebView2WebMessageReceivedEventArgs& args);

// A top-level navigation off the origin is cancelled.
HRESULT filter_navigation(ICoreWebView2NavigationStartingEventArgs& args);

// A request for a new window is handled without one: nothing opens.
HRESULT refuse_new_window(ICoreWebView2NewWindowRequestedEventArgs& args);

// What a failed process of the runtime means for the page.
enum class ProcessFailure {
    None,           // the runtime recovers on its own (GPU, utility and frame processes)
    PageEnded,      // the page's render process ended: the view shows an error page
    PageHangs,      // the page's render process does not answer (yet): reported every few seconds while it lasts
    BrowserEnded,   // the browser process ended: the environment and the web view are gone
};
ProcessFailure process_failure(ICoreWebView2ProcessFailedEventArgs& args);

// How long the page's renderer may stay unresponsive before the engine makes the view again. The runtime
// reports an unresponsive renderer every few seconds while it lasts, and one that is only slow because the
// system is busy answers again on its own; a stall counts from its first report. A report that comes longer
// than `unresponsive_gap` after the one before starts a new stall, and so does anything the page does (a message
// it posts, a new document).
inline constexpr std::chrono::seconds unresponsive_bound{20};
inline constexpr std::chrono::seconds unresponsive_gap{15};

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    // One report of an unresponsive renderer at `now`. True: it has lasted unresponsive_bound; the watch starts
    // afresh.
    bool report(Clock::time_point now) {
        if (!since_ || now - last_ > unresponsive_gap) {
            since_ = now;
        }
        last_ = now;
        if (now - *since_ >= unresponsive_bound) {
            since_.reset();
            return true;
        }
        return false;
    }
    // The renderer answered.
    void clear() { since_.reset(); }

private:
    std::optional<Clock::time_point> since_;
    Clock::time_point last_{};
};

// Whether the context menu keeps an entry of this name: cut, copy, paste (also as plain text), delete and
// select all.
bool is_editing_item(std::wstring_view name);

// Cuts the page's context menu down to its editing entries, and the separators that would then lead, trail or
// stand next to each other; submenus go. With nothing left the menu is handled, so none opens.
HRESULT keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs& args);

// The engine on `loader`, keeping its data in `data_folder` and reading the time from `now`; create_webview2_engine
// gives it the real loader, the user's data folder and the steady clock.
[[nodiscard]] Outcome<std::unique_ptr<WebEngine>> create_engine(const WebEngineOptions& options, WebEngineHost& host,
                                                                Loader loader, std::wstring data_folder,
                                                                std::function<StallWatch::Clock::time_point()> now);

} // namespace tolmar::shell::webview2
