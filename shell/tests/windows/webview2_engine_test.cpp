// The WebView2 engine's glue, driven by hand-written fakes of the SDK's own interfaces (the runtime itself does
// not run here): requests for the page's origin and their responses, the page's messages and where they came
// from, navigations, new windows, failed processes and the context menu. Each fake counts its references, so a
// reference the glue keeps or drops too many shows. Then the real WebView2Loader.dll beside this program, on a
// system without the runtime, and a folder without the loader.
#include "shell/windows/webview2_engine.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <array>
#include <map>
#include <vector>

#include "platform/tests/support/temp_folder.h"
#include "shell/tests/windows/webview2_fakes.h"

namespace tolmar::shell::webview2 {
namespace {

using fakes::co_copy;
using fakes::Fake;
using fakes::FakeMessageArgs;
using fakes::FakeProcessFailedArgs;

// Rewinds to the start before reading so the whole body comes back whatever position the stream
// was left at, then appends 4096-byte chunks until a read fails or returns nothing. A null stream
// reads as an empty string, which is how a 404 response without content compares equal to an empty
// body.
std::string read_all(IStream* stream) {
    if (stream == nullptr) {
        return {};
    }
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) {
        out.append(buffer, got);
    }
    return out;
}

// Request fake that answers only with its URI and the method GET. Its content is null and every
// setter is refused, so the glue can only read the address.
class FakeRequest final : public Fake<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
public:
    explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return *uri = co_copy(uri_), S_OK; }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return *method = co_copy(L"GET"), S_OK; }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return *content = nullptr, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

private:
    std::wstring uri_;
};

// What the environment was asked to make a response of.
class FakeResponse final : public Fake<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
public:
    // Keeps the content stream through ComPtr::share so read_all can read the body after
    // serve_web_resource has returned.
    FakeResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content(ComPtr<IStream>::share(content)), status(status), reason(std::move(reason)),
          headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return *out = status, S_OK; }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return *out = co_copy(reason), S_OK; }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

    // Exactly what CreateWebResourceResponse received, so the test checks the glue's arguments
    // rather than what a real runtime would make of them.
    ComPtr<IStream> content;
    int status;
    std::wstring reason;
    std::wstring headers;
};

// Environment fake whose only working call makes responses. Each response is kept in `made` in
// creation order, so a test can check how many the glue asked for and what went into each.
class FakeEnvironment final : public Fake<fakes::EnvironmentStubs, IID_ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        // The unique_ptr keeps the response alive after the glue releases it, so its fields and
        // its reference count can still be read once the call is over.
        made.push_back(std::make_unique<FakeResponse>(content, status, reason, headers));
        made.back()->AddRef(); // the caller's reference; the fake keeps its own
        *response = made.back().get();
        return S_OK;
    }

    // Each response here holds the fake's own reference. A count back at 1 therefore means every
    // other holder has released it.
    std::vector<std::unique_ptr<FakeResponse>> made;
};

// Event-args fake that lends the test's request with an added reference. It keeps whatever
// response the glue puts, and its resource context is always SCRIPT.
class FakeResourceArgs final
    : public Fake<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit FakeResourceArgs(FakeRequest& request) : request_(request) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request_.AddRef();
        *out = &request_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        // Holding the response here lets the test compare its pointer with the one in
        // environment.made.
        response = ComPtr<ICoreWebView2WebResourceResponse>::share(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
        return S_OK;
    }

    ComPtr<ICoreWebView2WebResourceResponse> response;

private:
    // Held by reference, so the request must outlive these args, as it does in each test body.
    FakeRequest& request_;
};

// The shell's side: serves one page and records what the engine hands it.
class FakeHost final : public WebEngineHost {
public:
    // One entry per call: "ok" on success, otherwise the error text.
    void on_engine_ready(Outcome<void> created) override { ready.push_back(created ? "ok" : created.error()); }
    // Every path is recorded in order. Only "/missing" is refused, and any other path gets the
    // same HTML page. For example, "/assets/a.js" comes back as text/html with the page body.
    std::optional<ServedAsset> serve(std::string_view path) override {
        served_paths.emplace_back(path);
        if (path == "/missing") {
            return std::nullopt;
        }
        ServedAsset asset{"/index.html", "text/html", "<p>page</p>", std::nullopt};
        // Only "/index.html" carries a content security policy, so the header test can see the
        // policy both added and left out.
        if (path == "/index.html") {
            asset.content_security_policy = "default-src 'self'";
        }
        return asset;
    }
    void on_page_message(std::string_view text, bool local) override { messages.emplace_back(text, local); }
    void on_new_document() override {}
    void on_page_process_ended() override {}
    void on_engine_failed(std::string_view text) override { failures.emplace_back(text); }

    // Each vector grows only when the engine calls the matching hook, so an empty vector shows the
    // hook was never called.
    std::vector<std::string> ready;
    std::vector<std::string> served_paths;
    std::vector<std::pair<std::string, bool>> messages;
    std::vector<std::string> failures;
};

// Only https addresses whose host is the origin itself, matched without regard to case in scheme
// and host, count as own. A bare host with no slash, a longer host, userinfo ending in
// "@example.com", plain http and a non-http scheme do not. The path drops the query and fragment
// and decodes percent escapes, so "a%20b%2Fc?x=%41#top" gives "/a b/c". Malformed escapes such as
// "%zz" and a trailing "%4" stay as written.
TEST(WebView2Glue, addresses_under_the_origin_and_their_paths) {
    struct Case {
        const wchar_t* uri;
        bool own;
        const char* path;
    };
    constexpr std::array cases{
        Case{L"https://tolmar.localhost/", true, "/"},
        Case{L"https://tolmar.localhost/assets/index-1.js", true, "/assets/index-1.js"},
        Case{L"HTTPS://Tolmar.LocalHost/index.html", true, "/index.html"},
        Case{L"https://tolmar.localhost/a%20b%2Fc?x=%41#top", true, "/a b/c"},
        Case{L"https://tolmar.localhost/caf%C3%A9", true, "/caf\xC3\xA9"},
        Case{L"https://tolmar.localhost/bad%zz%4", true, "/bad%zz%4"},
        Case{L"https://tolmar.localhost.example/", false, nullptr},
        Case{L"https://tolmar.localhost@example.com/", false, nullptr},
        Case{L"http://tolmar.localhost/", false, nullptr},
        Case{L"https://example.com/https://tolmar.localhost/", false, nullptr},
        Case{L"https://tolmar.localhost", false, nullptr},
        Case{L"about:blank", false, nullptr},
    };
    for (const auto& c : cases) {
        std::string name = narrow(c.uri);
        EXPECT_EQ(is_own_address(c.uri), c.own) << name;
        // A path is only expected for own addresses; for the others only the yes/no answer is
        // checked.
        if (c.path != nullptr) {
            EXPECT_EQ(request_path(c.uri), c.path) << name;
        }
    }
}

// For a served asset, the headers are Content-Type and then the policy if there is one, joined by
// CRLF with no trailing break. A refused path becomes a 404 "Not Found" with empty headers and no
// content stream. The host is asked with the query already stripped, as in "/index.html?x"
// becoming "/index.html".
TEST(WebView2Glue, a_request_for_the_origin_is_answered_from_the_host_with_its_headers) {
    struct Case {
        const wchar_t* uri;
        const char* asked;
        int status;
        const wchar_t* headers;
        const char* body;
    };
    constexpr std::array cases{
        Case{L"https://tolmar.localhost/index.html?x", "/index.html", 200,
             L"Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'", "<p>page</p>"},
        Case{L"https://tolmar.localhost/assets/a.js", "/assets/a.js", 200, L"Content-Type: text/html", "<p>page</p>"},
        Case{L"https://tolmar.localhost/missing", "/missing", 404, L"", ""},
    };
    for (const auto& c : cases) {
        std::string name = narrow(c.uri);
        // Fresh fakes for each case, so the counts and recordings of one address never carry into
        // the next.
        FakeEnvironment environment;
        FakeRequest request(c.uri);
        FakeResourceArgs args(request);
        FakeHost host;
        EXPECT_EQ(serve_web_resource(environment, args, host), S_OK) << name;
        ASSERT_EQ(host.served_paths, std::vector<std::string>{c.asked}) << name;
        ASSERT_EQ(environment.made.size(), 1u) << name;
        const auto& response = *environment.made.front();
        // The glue must both make the response through the environment and put that same object on
        // the args.
        EXPECT_EQ(args.response.get(), &response) << name;
        EXPECT_EQ(response.status, c.status) << name;
        EXPECT_EQ(response.reason, c.status == 200 ? L"OK" : L"Not Found") << name;
        EXPECT_EQ(response.headers, c.headers) << name;
        EXPECT_EQ(read_all(response.content.get()), c.body) << name;
        // A stream exists exactly when the status is 200.
        EXPECT_EQ(c.status == 404, !response.content) << name;
        // The request came from get_Request with an added reference. A count of 1 means the glue
        // released it again.
        EXPECT_EQ(request.refs, 1u) << name;
        // With the args' hold dropped, a count of 1 means the glue also released the reference
        // CreateWebResourceResponse handed it.
        args.response.reset();
        EXPECT_EQ(response.refs, 1u) << name;
    }
}

// A request for another host gets no response at all. The host is not asked and the environment
// makes nothing, so the runtime fetches it itself.
TEST(WebView2Glue, a_request_off_the_origin_is_left_to_the_runtime) {
    FakeEnvironment environment;
    FakeRequest request(L"https://example.com/index.html");
    FakeResourceArgs args(request);
    FakeHost host;
    EXPECT_EQ(serve_web_resource(environment, args, host), S_OK);
    EXPECT_TRUE(host.served_paths.empty());
    EXPECT_TRUE(environment.made.empty());
    EXPECT_FALSE(args.response);
}

TEST(WebView2Glue, a_page_message_carries_its_text_unchanged_and_whether_it_came_from_the_origin) {
    // The text mixes an escaped quote, a two-byte character and a character outside the basic
    // plane. Passing it through unchanged checks that the UTF-16 to UTF-8 step keeps every one of
    // them.
    const std::wstring call = L"{\"call\":7,\"cmd\":\"login\",\"args\":{\"name\":\"\u00e9\U0001F600\\\"\"}}";
    struct Case {
        const wchar_t* source;
        bool local;
    };
    // A message counts as local only when its source is an own address. A host that merely starts
    // with the origin's name counts as foreign.
    constexpr std::array cases{
        Case{L"https://tolmar.localhost/index.html", true},
        Case{L"https://tolmar.localhost.example/index.html", false},
        Case{L"https://example.com/", false},
    };
    for (const auto& c : cases) {
        FakeMessageArgs args(c.source, call);
        auto message = page_message(args);
        ASSERT_TRUE(message) << narrow(c.source);
        EXPECT_EQ(message->text, narrow(call)) << narrow(c.source);
        EXPECT_EQ(message->local, c.local) << narrow(c.source);
    }
    // With no text given, page_message yields no message rather than an empty one.
    FakeMessageArgs object(L"https://tolmar.localhost/index.html", std::nullopt);
    EXPECT_FALSE(page_message(object));
}

// Navigation fake that reports its URI as user-initiated and not redirected, and records only the
// Cancel flag the glue sets.
class FakeNavigationArgs final
    : public Fake<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit FakeNavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = co_copy(uri_), S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return *out = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return *out = FALSE, S_OK; }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return *out = cancel, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override { return cancel = value, S_OK; }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return *out = 1, S_OK; }
    // Starts FALSE, so a navigation the glue leaves alone reads as allowed.
    BOOL cancel = FALSE;

private:
    std::wstring uri_;
};

// New-window fake whose URI is always on the origin, so refusing it cannot depend on the address.
// It records Handled and the window the glue supplies, if any.
class FakeNewWindowArgs final
    : public Fake<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        return *out = co_copy(L"https://tolmar.localhost/index.html"), S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override { return new_window = value, S_OK; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return *out = nullptr, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return handled = value, S_OK; }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return *out = handled, S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return *out = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
    BOOL handled = FALSE;
    ICoreWebView2* new_window = nullptr;
};

// Anything that is not an own address is cancelled, including plain http to the same host, a file
// path and a script URL. The glue still returns S_OK, because it cancels by setting the flag, not
// by failing.
TEST(WebView2Glue, navigation_off_the_origin_is_cancelled_and_no_new_window_opens) {
    struct Case {
        const wchar_t* uri;
        BOOL cancelled;
    };
    constexpr std::array cases{
        Case{L"https://tolmar.localhost/index.html", FALSE},
        Case{L"https://tolmar.localhost/", FALSE},
        Case{L"https://example.com/", TRUE},
        Case{L"http://tolmar.localhost/", TRUE},
        Case{L"file:///C:/windows/win.ini", TRUE},
        Case{L"javascript:alert(1)", TRUE},
    };
    for (const auto& c : cases) {
        FakeNavigationArgs args(c.uri);
        EXPECT_EQ(filter_navigation(args), S_OK) << narrow(c.uri);
        EXPECT_EQ(args.cancel, c.cancelled) << narrow(c.uri);
    }
    // Handled set with no window supplied means the runtime opens nothing, even for an address on
    // the origin.
    FakeNewWindowArgs window;
    EXPECT_EQ(refuse_new_window(window), S_OK);
    EXPECT_TRUE(window.handled);
    EXPECT_EQ(window.new_window, nullptr);
}

// Only the browser process ending, the page's renderer ending and the renderer hanging mean a
// failure. A frame's renderer, a utility process or the GPU process ending map to None.
TEST(WebView2Glue, each_failed_process_kind_means_its_failure) {
    struct Case {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        ProcessFailure failure;
    };
    constexpr std::array cases{
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, ProcessFailure::BrowserEnded},
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, ProcessFailure::PageEnded},
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, ProcessFailure::PageHangs},
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, ProcessFailure::None},
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, ProcessFailure::None},
        Case{COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, ProcessFailure::None},
    };
    for (const auto& c : cases) {
        FakeProcessFailedArgs args(c.kind);
        // The kind is printed as a number because the enumeration has no text form here.
        EXPECT_EQ(process_failure(args), c.failure) << static_cast<int>(c.kind);
    }
}

// Menu-item fake whose name doubles as its label and whose kind is fixed when it is made. It has
// no children and no custom events, so the glue can judge an item only by name and kind.
class FakeMenuItem final : public Fake<ICoreWebView2ContextMenuItem, IID_ICoreWebView2ContextMenuItem> {
public:
    FakeMenuItem(std::wstring name, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind) : name(std::move(name)), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override { return *out = co_copy(name), S_OK; }
    HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* out) override { return *out = co_copy(name), S_OK; }
    HRESULT STDMETHODCALLTYPE get_CommandId(INT32* out) override { return *out = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE get_ShortcutKeyDescription(LPWSTR* out) override { return *out = co_copy(L""), S_OK; }
    HRESULT STDMETHODCALLTYPE get_Icon(IStream** out) override { return *out = nullptr, S_OK; }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) override {
        return *out = kind_, S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsEnabled(BOOL* out) override { return *out = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsChecked(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* out) override { return *out = FALSE, S_OK; }
    HRESULT STDMETHODCALLTYPE get_Children(ICoreWebView2ContextMenuItemCollection** out) override {
        return *out = nullptr, E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_CustomItemSelected(EventRegistrationToken) override { return E_NOTIMPL; }

    // Public so the test can read back which items survived.
    std::wstring name;

private:
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind_;
};

// Menu fake holding plain pointers to items the test owns. GetValueAtIndex adds a reference, while
// RemoveValueAtIndex only drops the pointer. A removed item's count therefore shows whether the
// glue released what it fetched. Any index past the end gives E_INVALIDARG.
class FakeMenu final
    : public Fake<ICoreWebView2ContextMenuItemCollection, IID_ICoreWebView2ContextMenuItemCollection> {
public:
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override {
        return *out = static_cast<UINT32>(items.size()), S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** out) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        items[index]->AddRef();
        *out = items[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        items.erase(items.begin() + index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32, ICoreWebView2ContextMenuItem*) override {
        return E_NOTIMPL;
    }
    // Order here is the menu order, and removals shift later items down just as the runtime's
    // collection would.
    std::vector<FakeMenuItem*> items;
};

// Context-menu fake that lends the test's menu with an added reference and records Handled.
class FakeContextMenuArgs final
    : public Fake<ICoreWebView2ContextMenuRequestedEventArgs, IID_ICoreWebView2ContextMenuRequestedEventArgs> {
public:
    explicit FakeContextMenuArgs(FakeMenu& menu) : menu_(menu) {}
    HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
        menu_.AddRef();
        *out = &menu_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContextMenuTarget(ICoreWebView2ContextMenuTarget**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Location(POINT* out) override { return *out = {}, S_OK; }
    HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* out) override { return *out = -1, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return handled = value, S_OK; }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return *out = handled, S_OK; }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    BOOL handled = FALSE;

private:
    FakeMenu& menu_;
};

// Kept are only the commands cut, copy, paste, pasteAsPlainText, pasteAndMatchStyle, delete and
// selectAll. Separators survive only between kept entries. For "a selection", copyLinkToHighlight
// and print go, the two separators that end up side by side between copy and selectAll become one,
// and the trailing separator goes, which leaves copy, -, selectAll. Submenus go even when named
// like a kept command.
TEST(WebView2Glue, the_context_menu_keeps_only_its_editing_entries) {
    // Names as the runtime gives them; "-" is a separator and "+name" a submenu.
    struct Case {
        const char* name;
        std::vector<std::wstring> menu;
        std::vector<std::wstring> kept;
    };
    const std::vector<Case> cases{
        {"a page", {L"back", L"forward", L"reload", L"-", L"saveAs", L"print", L"-", L"inspectElement"}, {}},
        {"an input",
         {L"emoji", L"-", L"undo", L"redo", L"-", L"cut", L"copy", L"paste", L"pasteAsPlainText", L"-", L"selectAll",
          L"-", L"+writingDirection", L"-", L"inspectElement"},
         {L"cut", L"copy", L"paste", L"pasteAsPlainText", L"-", L"selectAll"}},
        {"a selection", {L"copy", L"copyLinkToHighlight", L"-", L"print", L"-", L"-", L"selectAll", L"-"},
         {L"copy", L"-", L"selectAll"}},
        {"a submenu named like an editing entry", {L"+copy", L"pasteAndMatchStyle", L"delete"},
         {L"pasteAndMatchStyle", L"delete"}},
    };
    for (const auto& c : cases) {
        // The test owns every item, and the menu only points at them, so the counts can still be
        // read after the glue removes entries.
        std::vector<std::unique_ptr<FakeMenuItem>> owned;
        FakeMenu menu;
        for (const auto& entry : c.menu) {
            // A leading "+" marks a submenu and is stripped from its name, so "+copy" becomes a
            // submenu called copy.
            auto kind = entry == L"-"         ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                        : entry.front() == L'+' ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU
                                                : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
            owned.push_back(std::make_unique<FakeMenuItem>(
                kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU ? entry.substr(1) : entry, kind));
            menu.items.push_back(owned.back().get());
        }
        FakeContextMenuArgs args(menu);
        EXPECT_EQ(keep_editing_items(args), S_OK) << c.name;
        std::vector<std::wstring> kept;
        // Reads the surviving items back in the same notation as the cases, with separators
        // written as "-".
        for (auto* item : menu.items) {
            COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
            item->get_Kind(&kind);
            kept.push_back(kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR ? L"-" : item->name);
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        // With nothing left no menu opens at all.
        EXPECT_EQ(args.handled, c.kept.empty() ? TRUE : FALSE) << c.name;
        // A count of 1 on the menu and on every item, removed ones included, means each reference
        // the glue took was released.
        EXPECT_EQ(menu.refs, 1u) << c.name;
        for (const auto& item : owned) {
            EXPECT_EQ(item->refs, 1u) << c.name;
        }
    }
}

// Handler::make wraps a function as a COM event handler whose Invoke passes its arguments straight
// through. An exception is caught and returned as E_FAIL instead of leaving the COM call.
// QueryInterface answers for IUnknown but not for another handler's IID.
TEST(WebView2Glue, a_handler_calls_its_function_and_turns_an_exception_into_a_failure) {
    using Failed = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>;
    int calls = 0;
    auto counting = Failed::make([&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) {
        ++calls;
        return S_OK;
    });
    auto throwing = Failed::make([](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
        throw std::runtime_error("no");
    });
    // The handlers are called with null arguments because neither function reads them.
    EXPECT_EQ(counting->Invoke(nullptr, nullptr), S_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(throwing->Invoke(nullptr, nullptr), E_FAIL);
    auto unknown = ComPtr<IUnknown>::query(counting.get(), IID_IUnknown);
    EXPECT_TRUE(unknown);
    EXPECT_FALSE(ComPtr<ICoreWebView2ContentLoadingEventHandler>::query(counting.get(),
                                                                        IID_ICoreWebView2ContentLoadingEventHandler));
}

// The options carry the requested language, an extra browser argument that runs JavaScript without
// JIT compilation, a fixed minimum runtime version, and single sign-on with the system account
// turned off.
TEST(WebView2Glue, the_environment_options_give_the_language_the_oldest_runtime_and_a_renderer_without_a_compiler) {
    auto options = environment_options(L"de-DE");
    ASSERT_TRUE(options);
    CoString arguments, language, version;
    ASSERT_EQ(options->get_AdditionalBrowserArguments(arguments.put()), S_OK);
    ASSERT_EQ(options->get_Language(language.put()), S_OK);
    ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(version.put()), S_OK);
    EXPECT_EQ(arguments.view(), L"--js-flags=--jitless");
    EXPECT_EQ(language.view(), L"de-DE");
    EXPECT_EQ(version.view(), L"100.0.1185.39");
    // Starts TRUE so the test sees the getter actually writing FALSE.
    BOOL single_sign_on = TRUE;
    ASSERT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&single_sign_on), S_OK);
    EXPECT_FALSE(single_sign_on);
}

// Asks the shell for the local application data folder, giving an empty path if it cannot. The
// buffer is freed with CoTaskMemFree, as SHGetKnownFolderPath requires, whether or not a path came
// back.
std::filesystem::path local_app_data() {
    PWSTR folder = nullptr;
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
    // value.
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder), S_OK);
    std::filesystem::path path = folder != nullptr ? folder : L"";
    CoTaskMemFree(folder);
    return path;
}

// This system has no WebView2 runtime: the real loader beside this program says so at once, and the engine
// fails with a text that names what is missing, creating no data folder.
TEST(WebView2Loader, without_the_runtime_creation_fails_at_once_naming_it) {
    // The loader is looked up beside this program, so loading it must succeed before the missing
    // runtime can be what fails.
    auto folder = program_folder();
    ASSERT_TRUE(folder) << folder.error();
    auto loader = load_loader(*folder);
    ASSERT_TRUE(loader) << loader.error();

    // The process id keeps concurrent runs from sharing a folder name.
    const std::string identifier = "tolmar-webview2-test-" + std::to_string(GetCurrentProcessId());
    // Checked at the end to show that a failed creation leaves nothing behind under local
    // application data.
    const auto data_folder = local_app_data() / identifier;
    FakeHost host;
    WebEngineOptions options;
    // Start path, identifier and a start script are filled in so that creation gets as far as
    // looking for the runtime rather than stopping on empty options.
    options.start_path = "index.html";
    options.identifier = identifier;
    options.document_start_scripts = {"void 0;"};
    auto engine = create_webview2_engine(options, host);
    ASSERT_FALSE(engine);
    // The error must carry both the words and the HRESULT in hexadecimal, so the user-facing text
    // and the code can both be checked.
    EXPECT_NE(engine.error().find("the WebView2 runtime is not installed"), std::string::npos) << engine.error();
    EXPECT_NE(engine.error().find("0x80070002"), std::string::npos) << engine.error();
    // The failure comes back only through the return value. Neither the ready hook nor the failure
    // hook is called.
    EXPECT_TRUE(host.ready.empty());
    EXPECT_TRUE(host.failures.empty());
    EXPECT_FALSE(std::filesystem::exists(data_folder));
}

// An empty temporary folder has no loader, and the error names both the missing loader and its
// file name.
TEST(WebView2Loader, a_folder_without_the_loader_is_named_in_the_failure) {
    test::TempFolder empty;
    auto loader = load_loader(empty.path());
    ASSERT_FALSE(loader);
    EXPECT_NE(loader.error().find("the WebView2 loader is missing"), std::string::npos) << loader.error();
    EXPECT_NE(loader.error().find("WebView2Loader.dll"), std::string::npos) << loader.error();
}

// A file with the loader's name but no library inside must fail at loading with a message of its
// own, not as missing.
TEST(WebView2Loader, a_file_that_is_no_library_is_refused) {
    test::TempFolder folder;
    {
        // The file is written and closed before load_loader opens it, so the loader sees its full
        // contents.
        std::FILE* file = _wfopen((folder / L"WebView2Loader.dll").c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        std::fputs("not a library", file);
        std::fclose(file);
    }
    auto loader = load_loader(folder.path());
    ASSERT_FALSE(loader);
    EXPECT_NE(loader.error().find("cannot load the WebView2 loader"), std::string::npos) << loader.error();
}

} // namespace
} // namespace tolmar::shell::webview2
