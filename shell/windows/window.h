// One top-level Win32 window holding one web-view engine. Internal to shell/windows; UI thread only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "shell/windows/application_impl.h"
#include "shell/windows/web_engine.h"

namespace tolmar::shell {

class ShellWindow : public CoreWindow, private WebEngineHost {
public:
    ShellWindow(App::Impl& app, const WindowConfig& config) : app_(app), label_(config.label) {}
    ~ShellWindow() override;

    Outcome<void> create(const WindowConfig& config) override;

    const std::string& label() const override { return label_; }
    AppHandle& app() override { return app_; }
    Outcome<void> show() override;
    Outcome<void> hide() override;
    Outcome<void> set_focus() override;
    Outcome<bool> is_visible() override;
    Outcome<PhysicalSize> outer_size() override;
    Outcome<std::optional<Monitor>> current_monitor() override;
    Outcome<void> set_position(PhysicalPosition position) override;

    bool alive() const override { return window_ != nullptr; }
    HWND handle() const { return window_; }
    // The number of the document the page shows now; a text posted for another is dropped (WebEngine).
    std::uint64_t document() const { return engine_ ? engine_->document() : 0; }
    void post_to_page(std::string_view text, std::uint64_t document) {
        if (engine_) {
            engine_->post_to_page(text, document);
        }
    }
    // A focus loss that may be the press of a click on one of the program's tray icons waits for that click
    // (App::Impl::tray_click_may_follow), at most a second: the click decides, so a click that hides the window
    // does not find it hidden already.
    void hold_focus_loss();
    void release_focus_loss();

    static constexpr wchar_t class_name[] = L"TolmarShellWindow";

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
    void report(WindowEventKind kind);
    void fit_engine();
    void load_start_page() {
        if (engine_) {
            engine_->load_start_page();
        }
    }

    // WebEngineHost
    void on_engine_ready(Outcome<void> created) override;
    std::optional<ServedAsset> serve(std::string_view path) override;
    void on_page_message(std::string_view text, bool local) override;
    void on_new_document() override;
    void on_page_process_ended() override;
    void on_engine_failed(std::string_view text) override;

    App::Impl& app_;
    std::string label_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    std::unique_ptr<WebEngine> engine_;
    bool focus_loss_held_ = false;
};

} // namespace tolmar::shell
