// UTF-16 at the Win32 edge of the shell, and the system's error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolmar::shell {

// UTF-8 -> UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);
// UTF-16 -> UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);

// "The system's message (os error N)" for a Windows error code.
std::string windows_error_text(std::uint32_t code);

} // namespace tolmar::shell
