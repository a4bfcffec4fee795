/*
 * Converts text between UTF-8 and the UTF-16 wide strings that Win32 calls take, turns Windows
 * error codes into UTF-8 messages and OsError values, and closes kernel handles for Handle. The
 * strict conversions pass on whatever utf8_to_utf16 or utf16_to_utf8 return. The lossy ones clean
 * their input first, so the final conversion has nothing left to reject. system_message goes
 * through from_wide_lossy, so every message it finds comes back as text.
 */
#include "platform/windows/win32.h"

#include <windows.h>

#include "common/text.h"

namespace tolmar::win32 {
namespace {

// wchar_t is a UTF-16 code unit on Windows, so the two string types hold the same units.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// Copies unit by unit; the static_assert above guarantees that no unit is narrowed.
std::wstring as_wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

bool is_high_surrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::optional<std::wstring> to_wide(std::string_view text) {
    auto units = utf8_to_utf16(text);
    if (!units) {
        return std::nullopt;
    }
    return as_wide(*units);
}

std::wstring to_wide_lossy(std::string_view text) {
    // utf8_lossy gives valid UTF-8, which always converts.
    return as_wide(utf8_to_utf16(utf8_lossy(text)).value_or(std::u16string()));
}

std::optional<std::string> from_wide(std::wstring_view text) {
    return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// A high surrogate is kept only when a low one follows it; ++i then steps past that low unit so it
// is not seen again. For example, L"\xD800A" gives U+FFFD followed by "A".
std::string from_wide_lossy(std::wstring_view text) {
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            units += static_cast<char16_t>(unit);
            units += static_cast<char16_t>(text[++i]);
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            units += u'\uFFFD';
        } else {
            units += static_cast<char16_t>(unit);
        }
    }
    // Every unpaired surrogate has been replaced by now, so the units hold only whole pairs.
    return utf16_to_utf8(units).value_or(std::string());
}

std::string system_message(std::uint32_t code) {
    wchar_t buffer[1024];
    // The buffer is fixed, so the call returns 0 both for a code without a message and for a
    // message that does not fit.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                          buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) {
        return "Unknown error";
    }
    std::wstring_view text(buffer, length);
    // Messages end in a line break (and some in blanks); the text goes into a line of its own.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    return from_wide_lossy(text);
}

OsError os_error(std::uint32_t code) {
    return OsError{system_message(code), static_cast<int>(code)};
}

OsError last_os_error() {
    return os_error(::GetLastError());
}

void Handle::reset(void* handle) {
    // Null and INVALID_HANDLE_VALUE have nothing to close. Move assignment also comes through
    // here, so the target's old handle is closed.
    if (valid(handle_)) {
        ::CloseHandle(handle_);
    }
    handle_ = handle;
}

} // namespace tolmar::win32
