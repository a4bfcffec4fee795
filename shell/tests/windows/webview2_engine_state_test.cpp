// The WebView2 engine itself, on fakes of the SDK's environment, controller, view and settings and of their
// asynchronous completions, which each test completes by hand: when the engine is ready, what it keeps until then,
// how it reports a failure, how it recovers from failed processes, and which document a text reaches. The clock
// is the test's; the engine's posted recovery runs when the test handles the thread's messages.
#include "shell/windows/webview2_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/recovery_limit.h"
#include "shell/tests/windows/webview2_fakes.h"

namespace tolmar::shell::webview2 {
namespace {

using fakes::co_copy;
using fakes::Fake;
using fakes::FakeMessageArgs;
using fakes::FakeProcessFailedArgs;

using Clock = StallWatch::Clock;

class FakeSettings final : public Fake<fakes::SettingsStubs, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                                       IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4> {};

// What the engine did to one view and its controller, in order.
using Log = std::vector<std::string>;

// Keeps a handler the engine hands over (for an event, or for a completion still to come), as the runtime does.
template <typename Interface> HRESULT keep(ComPtr<Interface>& slot, Interface* handler) {
    slot = ComPtr<Interface>::share(handler);
    return S_OK;
}

class FakeView final
    : public Fake<fakes::ViewStubs, IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4,
                  IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7, IID_ICoreWebView2_8,
                  IID_ICoreWebView2_9, IID_ICoreWebView2_10, IID_ICoreWebView2_11> {
public:
    explicit FakeView(Log& log) : log_(log) {}

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override { return note(L"navigate " + std::wstring(uri)); }
    HRESULT STDMETHODCALLTYPE Reload() override { return note(L"reload"); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        return note(L"post " + std::wstring(text));
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* completed) override {
        scripts.push_back(narrow(script));
        script_completions.push_back(
            ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(completed));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventRegistrationToken*) override {
        return keep(resource_requested, handler);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken*) override {
        return keep(message_received, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken*) override {
        return keep(navigation_starting, handler);
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventRegistrationToken*) override {
        return keep(content_loading, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken*) override {
        return keep(new_window_requested, handler);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken*) override {
        return keep(process_failed, handler);
    }
    HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                                                       EventRegistrationToken*) override {
        return keep(context_menu_requested, handler);
    }

    // What the runtime would do; a closed view raises no events.
    void complete_script(std::size_t index, HRESULT result) {
        script_completions.at(index)->Invoke(result, result == S_OK ? L"script-id" : nullptr);
    }
    void new_document() {
        if (content_loading) {
            content_loading->Invoke(this, nullptr);
        }
    }
    void page_posts(const std::wstring& text) {
        FakeMessageArgs args(L"https://tolmar.localhost/index.html", text);
        if (message_received) {
            message_received->Invoke(this, &args);
        }
    }
    void process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        FakeProcessFailedArgs args(kind);
        if (process_failed) {
            process_failed->Invoke(this, &args);
        }
    }
    // Close lets go of every event handler, as the runtime's does; a completion on its way may still come.
    void let_go() {
        resource_requested.reset();
        message_received.reset();
        navigation_starting.reset();
        content_loading.reset();
        new_window_requested.reset();
        process_failed.reset();
        context_menu_requested.reset();
    }

    FakeSettings settings;
    std::vector<std::string> scripts;
    std::vector<ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>> script_completions;
    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    ComPtr<ICoreWebView2ContentLoadingEventHandler> content_loading;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    ComPtr<ICoreWebView2ProcessFailedEventHandler> process_failed;
    ComPtr<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested;

private:
    HRESULT note(const std::wstring& entry) {
        log_.push_back(narrow(entry));
        return S_OK;
    }
    Log& log_;
};

class FakeController final
    : public Fake<fakes::ControllerStubs, IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                  IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4> {
public:
    FakeController() : view(log) {}

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        view.AddRef();
        *out = &view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        log.push_back("bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
                      std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        log.push_back(visible ? "visible" : "hidden");
        return S_OK;
    }
    // The view takes the focus, and says so.
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        log.push_back("focus");
        focus_changes(true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        log.push_back("moved");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                           EventRegistrationToken*) override {
        return keep(got_focus, handler);
    }
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                            EventRegistrationToken*) override {
        return keep(lost_focus, handler);
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        log.push_back("close");
        closed = true;
        got_focus.reset();
        lost_focus.reset();
        view.let_go();
        return S_OK;
    }

    void focus_changes(bool got) {
        if (auto& handler = got ? got_focus : lost_focus) {
            handler->Invoke(this, nullptr);
        }
    }
    // The start scripts are in place: the engine is ready.
    void complete_scripts() {
        for (std::size_t i = 0; i < view.script_completions.size(); ++i) {
            view.complete_script(i, S_OK);
        }
    }

    Log log;
    FakeView view;
    bool closed = false;
    ComPtr<ICoreWebView2FocusChangedEventHandler> got_focus;
    ComPtr<ICoreWebView2FocusChangedEventHandler> lost_focus;
};

class FakeEnvironment final : public Fake<fakes::EnvironmentStubs, IID_ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* completed) override {
        ++controllers_asked;
        return keep(pending, completed);
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        return *out = co_copy(L"131.0.2903.70"), S_OK;
    }

    int controllers_asked = 0;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> pending;
};

// The runtime as the loader reaches it: the installed version, the environments and the views it made.
struct FakeRuntime {
    Loader loader() {
        return Loader{[this](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
                          ++environments_asked;
                          return keep(pending, completed);
                      },
                      [this](PCWSTR, LPWSTR* version) {
                          *version = installed ? co_copy(*installed) : nullptr;
                          return version_result;
                      }};
    }
    FakeEnvironment& complete_environment() {
        environments.push_back(std::make_unique<FakeEnvironment>());
        std::exchange(pending, {})->Invoke(S_OK, environments.back().get());
        return *environments.back();
    }
    FakeController& complete_controller() {
        controllers.push_back(std::make_unique<FakeController>());
        std::exchange(environments.back()->pending, {})->Invoke(S_OK, controllers.back().get());
        return *controllers.back();
    }
    // An environment and a view, with their start scripts in place.
    FakeController& ready_view() {
        if (pending) {
            complete_environment();
        }
        auto& controller = complete_controller();
        controller.complete_scripts();
        return controller;
    }

    std::optional<std::wstring> installed = L"131.0.2903.70";
    HRESULT version_result = S_OK;
    int environments_asked = 0;
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> pending;
    std::vector<std::unique_ptr<FakeEnvironment>> environments;
    std::vector<std::unique_ptr<FakeController>> controllers;
};

// The shell's side, as the window is: it loads the start page again when the page's document is gone.
class FakeHost final : public WebEngineHost {
public:
    void on_engine_ready(Outcome<void> created) override { ready.push_back(created ? "ok" : created.error()); }
    std::optional<ServedAsset> serve(std::string_view) override { return std::nullopt; }
    void on_page_message(std::string_view text, bool) override {
        messages.push_back(std::string(text) + " @" + std::to_string(engine->document()));
    }
    void on_new_document() override { ++new_documents; }
    void on_page_process_ended() override {
        ++pages_ended;
        engine->load_start_page();
    }
    void on_engine_failed(std::string_view text) override { failures.emplace_back(text); }

    WebEngine* engine = nullptr;
    std::vector<std::string> ready;
    std::vector<std::string> messages;
    std::vector<std::string> failures;
    int new_documents = 0;
    int pages_ended = 0;
};

constexpr char start_address[] = "navigate https://tolmar.localhost/index.html";

// One engine on a fake runtime, with the test's clock.
struct Rig {
    explicit Rig(std::vector<std::string> scripts = {"bridge();", "test();"}) {
        options.start_path = "index.html";
        options.identifier = "test.tolmar.engine";
        options.document_start_scripts = std::move(scripts);
    }
    Outcome<void> start() {
        auto made = create_engine(options, host, runtime.loader(), L"C:\\data", [this] { return now; });
        if (!made) {
            return tl::unexpected(made.error());
        }
        engine = std::move(*made);
        host.engine = engine.get();
        return {};
    }
    // Runs what the engine posted to the event loop.
    static void run_posted() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
    // The page's render process, reported unresponsive at `at` seconds of the test's clock.
    void hangs_at(FakeController& controller, int at) {
        now = Clock::time_point{} + std::chrono::seconds(at);
        controller.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        run_posted();
    }

    WebEngineOptions options;
    FakeRuntime runtime; // outlives the engine, which holds its objects
    FakeHost host;
    Clock::time_point now{};
    std::unique_ptr<WebEngine> engine;
};

TEST(WebView2Engine, becomes_ready_once_every_start_script_is_in_place_and_then_carries_out_what_came_before) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    auto& engine = *rig.engine;
    engine.set_bounds({0, 0, 100, 100});
    engine.set_bounds({0, 0, 360, 600});
    engine.set_visible(false);
    engine.reload();
    engine.load_start_page();
    engine.focus();
    engine.parent_moved();
    engine.post_to_page("one", engine.document());
    engine.post_to_page("two", engine.document());

    rig.runtime.complete_environment();
    auto& controller = rig.runtime.complete_controller();
    EXPECT_EQ(controller.view.scripts, (std::vector<std::string>{"bridge();", "test();"}));
    controller.view.complete_script(1, S_OK);
    EXPECT_TRUE(rig.host.ready.empty()) << "one start script is still on its way";
    EXPECT_TRUE(controller.log.empty());
    controller.view.complete_script(0, S_OK);
    EXPECT_EQ(rig.host.ready, std::vector<std::string>{"ok"});
    // The last bounds and load, the position, the focus and every text in order.
    EXPECT_EQ(controller.log,
              (Log{"bounds 0,0,360,600", "hidden", "moved", start_address, "focus", "post one", "post two"}));

    controller.log.clear();
    engine.post_to_page("three", engine.document());
    engine.set_bounds({0, 0, 360, 640});
    engine.parent_moved();
    engine.set_visible(true);
    EXPECT_EQ(controller.log, (Log{"post three", "bounds 0,0,360,640", "moved", "moved", "visible"}));

    rig.engine.reset();
    EXPECT_TRUE(controller.closed);
    EXPECT_EQ(controller.refs, 1u);
    EXPECT_EQ(controller.view.refs, 1u);
    EXPECT_EQ(controller.view.settings.refs, 1u);
    EXPECT_EQ(rig.runtime.environments.back()->refs, 1u);
}

TEST(WebView2Engine, a_failure_is_reported_once) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> steps;
        std::vector<std::string> ready;
        std::vector<std::string> failures;
    };
    const std::string limit = RecoveryLimit::text();
    const std::vector<Case> cases{
        {"both start scripts refused",
         [](Rig& rig) {
             auto& controller = rig.runtime.complete_controller();
             controller.view.complete_script(0, E_ACCESSDENIED);
             controller.view.complete_script(1, E_ACCESSDENIED);
         },
         {"cannot add the page's start script: "},
         {}},
        {"the view cannot be made",
         [](Rig& rig) { std::exchange(rig.runtime.environments.back()->pending, {})->Invoke(E_ACCESSDENIED, nullptr); },
         {"cannot create the web view: "},
         {}},
        {"the render process ends once too often, and again",
         [](Rig& rig) {
             auto& controller = rig.runtime.ready_view();
             for (int i = 0; i < 5; ++i) {
                 controller.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
                 Rig::run_posted();
             }
         },
         {"ok"},
         {limit}},
    };
    for (const auto& c : cases) {
        Rig rig;
        ASSERT_TRUE(rig.start()) << c.name;
        rig.runtime.complete_environment();
        c.steps(rig);
        // Each report begins as expected (the system's text for the error follows).
        ASSERT_EQ(rig.host.ready.size(), c.ready.size()) << c.name;
        for (std::size_t i = 0; i < c.ready.size(); ++i) {
            EXPECT_TRUE(rig.host.ready[i].starts_with(c.ready[i])) << c.name << ": " << rig.host.ready[i];
        }
        EXPECT_EQ(rig.host.failures, c.failures) << c.name;
        EXPECT_TRUE(rig.runtime.controllers.empty() || rig.runtime.controllers.back()->closed) << c.name;
    }
}

TEST(WebView2Engine,
     a_browser_process_that_ended_is_made_again_after_its_handler_and_the_new_view_gets_what_the_old_had) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    auto& engine = *rig.engine;
    auto& old = rig.runtime.ready_view();
    engine.set_bounds({0, 0, 360, 600});
    engine.set_visible(true);
    engine.focus();
    old.view.new_document();
    const auto document = engine.document();

    old.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    // Nothing is closed or made while the runtime's handler runs; the recovery waits for the event loop.
    EXPECT_FALSE(old.closed);
    EXPECT_EQ(rig.runtime.environments_asked, 1);
    // Meanwhile the document is gone: what was meant for it goes nowhere.
    EXPECT_NE(engine.document(), document);
    engine.post_to_page("late answer", document);
    Rig::run_posted();
    EXPECT_TRUE(old.closed);
    EXPECT_EQ(rig.runtime.environments_asked, 2);
    EXPECT_EQ(rig.host.pages_ended, 1);

    auto& renewed = rig.runtime.ready_view();
    EXPECT_EQ(renewed.log, (Log{"bounds 0,0,360,600", "visible", "moved", start_address, "focus"}));
    EXPECT_EQ(rig.host.ready, std::vector<std::string>{"ok"}) << "readiness is reported once";
    EXPECT_TRUE(rig.host.failures.empty());

    // A view that had lost the focus before it went does not take it back.
    renewed.focus_changes(false);
    renewed.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    Rig::run_posted();
    auto& third = rig.runtime.ready_view();
    EXPECT_EQ(third.log, (Log{"bounds 0,0,360,600", "visible", "moved", start_address}));

    // The browser process ends while a new view's start scripts are on their way: what the runtime still
    // completes for that view does not make the next one ready before its own scripts are in place. (A minute
    // later, so that the recovery limit allows it.)
    rig.now += std::chrono::seconds(61);
    third.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    Rig::run_posted();
    rig.runtime.complete_environment();
    auto& unfinished = rig.runtime.complete_controller();
    unfinished.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    Rig::run_posted();
    rig.runtime.complete_environment();
    auto& last = rig.runtime.complete_controller();
    unfinished.complete_scripts();
    EXPECT_TRUE(last.log.empty()) << ::testing::PrintToString(last.log);
    last.complete_scripts();
    EXPECT_EQ(last.log, (Log{"bounds 0,0,360,600", "visible", "moved", start_address}));
    EXPECT_TRUE(rig.host.failures.empty());
}

TEST(WebView2Engine, an_unresponsive_renderer_is_waited_for_and_gets_a_new_view_only_once_it_stays_so_for_20_s) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    auto& first = rig.runtime.ready_view();
    first.log.clear();

    // A busy system, for about five minutes: the renderer stalls for 15 s again and again, and answers between
    // the stalls (it takes the page's message, or its reports pause). None is acted on, and none counts.
    int at = 0;
    for (int stall = 0; stall < 12; ++stall) {
        for (int i = 0; i < 4; ++i) {
            rig.hangs_at(first, at + 5 * i);
        }
        if (stall % 2 == 0) {
            first.view.page_posts(L"{\"call\":1}");
            at += 20;
        } else {
            at += 35;
        }
    }
    EXPECT_TRUE(first.log.empty()) << ::testing::PrintToString(first.log);
    EXPECT_FALSE(first.closed);
    EXPECT_EQ(rig.host.pages_ended, 0);
    EXPECT_TRUE(rig.host.failures.empty());

    // Reported every 5 s from 400 s on: at 420 s it has lasted 20 s, and the view is made again (a reload would
    // reach the same renderer) on the same environment.
    for (int at = 400; at < 420; at += 5) {
        rig.hangs_at(first, at);
    }
    EXPECT_FALSE(first.closed);
    rig.hangs_at(first, 420);
    EXPECT_TRUE(first.closed);
    EXPECT_EQ(rig.runtime.environments_asked, 1);
    EXPECT_EQ(rig.runtime.environments.back()->controllers_asked, 2);
    EXPECT_EQ(rig.host.pages_ended, 1);
    auto& second = rig.runtime.ready_view();
    EXPECT_EQ(second.log, (Log{"visible", "moved", start_address}));

    // That stall counted against the recovery limit: with two render process ends in the same minute, the next
    // stall that lasts is one too many.
    for (int i = 0; i < 2; ++i) {
        second.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        Rig::run_posted();
    }
    for (int at = 430; at < 450; at += 5) {
        rig.hangs_at(second, at);
    }
    EXPECT_TRUE(rig.host.failures.empty());
    rig.hangs_at(second, 450);
    EXPECT_EQ(rig.host.failures, std::vector<std::string>{RecoveryLimit::text()});
}

TEST(WebView2Engine, answers_and_events_reach_only_the_document_they_belong_to) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    auto& engine = *rig.engine;
    auto& controller = rig.runtime.ready_view();
    controller.log.clear();

    // Each new document has a number of its own, and a page's message belongs to the document that is current.
    controller.view.new_document();
    const auto first = engine.document();
    controller.view.page_posts(L"call 1");
    controller.view.new_document();
    const auto second = engine.document();
    controller.view.page_posts(L"call 1 again");
    EXPECT_EQ(rig.host.new_documents, 2);
    EXPECT_EQ(rig.host.messages, (std::vector<std::string>{"call 1 @" + std::to_string(first),
                                                           "call 1 again @" + std::to_string(second)}));
    EXPECT_NE(first, second);

    engine.post_to_page("answer to the first document", first);
    engine.post_to_page("answer to the second document", second);
    // The render process ends: the document is gone with it at once, before the page is loaded again.
    controller.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    engine.post_to_page("late answer to the second document", second);
    Rig::run_posted();
    controller.view.new_document();
    const auto third = engine.document();
    engine.post_to_page("event for the third document", third);
    EXPECT_EQ(controller.log,
              (Log{"post answer to the second document", start_address, "post event for the third document"}));

    // Texts kept while the view is made again are dropped when their document is gone by then.
    controller.view.process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    Rig::run_posted();
    engine.post_to_page("answer to the third document", third);
    engine.post_to_page("for the page to come", engine.document());
    auto& renewed = rig.runtime.ready_view();
    EXPECT_EQ(renewed.log, (Log{"visible", "moved", start_address, "post for the page to come"}));
}

TEST(WebView2Engine, a_runtime_older_than_the_oldest_it_works_with_is_named_too_old_and_a_missing_one_missing) {
    const std::string too_old = "the WebView2 runtime is too old: TolmarVPN needs version 100.0.1185.39 or later, "
                                "and ";
    const std::string missing = "the WebView2 runtime is not installed (";
    struct Case {
        HRESULT result;
        std::optional<std::wstring> installed;
        std::string failure; // empty: the environment is created
    };
    const std::vector<Case> cases{
        {S_OK, L"99.0.1150.38", too_old + "99.0.1150.38 is installed; update the Microsoft Edge WebView2 Runtime"},
        {S_OK, L"100.0.1185.38 beta", too_old + "100.0.1185.38 beta is installed"},
        {S_OK, L"86.0.622.38", too_old + "86.0.622.38 is installed"},
        {S_OK, L"100.0.1185.39", ""},
        {S_OK, L"100.0.1185.100", ""},
        {S_OK, L"131.0.2903.70 canary", ""},
        {S_OK, L"1000.0.0.0", ""},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), std::nullopt, missing},
        {S_OK, std::nullopt, missing},
        {S_OK, L"", missing},
        // Another failure of the question is left to the environment's creation, which says what is wrong.
        {E_ACCESSDENIED, std::nullopt, ""},
        {S_OK, L"not a version", ""},
    };
    for (const auto& c : cases) {
        std::string name = c.installed ? narrow(*c.installed) : "none, " + std::to_string(c.result);
        Rig rig;
        rig.runtime.version_result = c.result;
        rig.runtime.installed = c.installed;
        auto started = rig.start();
        EXPECT_EQ(rig.runtime.environments_asked, c.failure.empty() ? 1 : 0) << name;
        if (c.failure.empty()) {
            EXPECT_TRUE(started) << name << ": " << started.error();
        } else {
            ASSERT_FALSE(started) << name;
            EXPECT_EQ(started.error().substr(0, c.failure.size()), c.failure) << name << ": " << started.error();
        }
        EXPECT_TRUE(rig.host.ready.empty()) << name;
    }
}

} // namespace
} // namespace tolmar::shell::webview2
