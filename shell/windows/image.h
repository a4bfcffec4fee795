// Pictures in the forms Win32 draws.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace tolmar::shell {

// An icon (destroy with DestroyIcon) from RGBA rows with straight alpha; null when the size does not match.
HICON icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

} // namespace tolmar::shell
