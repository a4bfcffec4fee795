// One top-level GTK window holding one web view. Internal to shell/linux; main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/linux/application_impl.h"

namespace tolmar::shell {

class ShellWindow : public Window {
public:
    // Builds the window and its web view and loads the start page; the window is kept even when this fails.
    virtual Outcome<void> create(const WindowConfig& config) = 0;
    virtual bool alive() const = 0;
    virtual WebKitWebView* view() const = 0;
};

std::unique_ptr<ShellWindow> make_window(App::Impl& app, const WindowConfig& config);

} // namespace tolmar::shell
