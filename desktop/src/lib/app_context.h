// The application context handed to the shell at start-up: constants only.
#pragma once

#include <string_view>

#include "shell/app_context.h"

namespace tolmar {

using AppContext = shell::AppContext;

inline constexpr std::string_view product_name = "TolmarVPN";
inline constexpr std::string_view product_version = "0.1.0";
inline constexpr std::string_view app_identifier = "app.tolmarvpn.desktop";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

// Assembles the context around the embedded page files. Called once, on the context thread.
[[nodiscard]] AppContext create_app_context(const shell::EmbeddedAssetTable& assets);

// The embedded files, the window icon and the tray images, compiled in at build time.
const shell::EmbeddedAssetTable& embedded_page_assets();
shell::WindowIcon default_window_icon();

} // namespace tolmar
