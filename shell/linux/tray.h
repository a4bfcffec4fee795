// One status icon with its menu. Internal to shell/linux; main thread only.
#pragma once

#include <memory>

#include "shell/linux/application_impl.h"

namespace tolmar::shell {

class ShellTray : public CoreTray {};

std::unique_ptr<ShellTray> make_tray(App::Impl& app, TrayIconOptions options);

} // namespace tolmar::shell
