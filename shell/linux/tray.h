// One status icon with its menu. Internal to shell/linux; main thread only.
#pragma once

#include <memory>

#include "shell/linux/application_impl.h"

namespace tolmar::shell {

class ShellTray : public TrayIcon {
public:
    virtual Outcome<void> create() = 0;
    // Takes the icon out of the tray.
    virtual void hide() = 0;
};

std::unique_ptr<ShellTray> make_tray(App::Impl& app, TrayIconOptions options);

} // namespace tolmar::shell
