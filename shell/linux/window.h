// One top-level GTK window holding one web view. Internal to shell/linux; main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/linux/application_impl.h"

namespace tolmar::shell {

class ShellWindow : public CoreWindow {
public:
    virtual WebKitWebView* view() const = 0;
};

std::unique_ptr<ShellWindow> make_window(App::Impl& app, const WindowConfig& config);

} // namespace tolmar::shell
