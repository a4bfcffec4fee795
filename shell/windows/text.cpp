/*
 * Converts between UTF-8 text and Windows wide strings, and turns system error codes into readable
 * text.
 */
#include "shell/windows/text.h"

#include <windows.h>

#include <iterator>

#include "common/text.h"

namespace tolmar::shell {

std::wstring to_wide(std::string_view text) {
    // Input passes through utf8_lossy before conversion; a failed conversion yields an empty
    // string.
    auto units = utf8_to_utf16(utf8_lossy(text)).value_or(std::u16string());
    return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view text) {
    std::u16string units;
    units.reserve(text.size());
    // Unpaired surrogates become U+FFFD so the UTF-8 conversion cannot fail on them, e.g. 0xD800
    // followed by 'A' gives U+FFFD, 'A'.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto unit = static_cast<char16_t>(text[i]);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            units += unit;
            units += static_cast<char16_t>(text[++i]);
        } else if (high || low) {
            units += u'\uFFFD';
        } else {
            units += unit;
        }
    }
    return utf16_to_utf8(units).value_or(std::string());
}

std::string windows_error_text(std::uint32_t code) {
    wchar_t buffer[1024];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view message(buffer, length);
    // Trims trailing CR, LF, spaces and periods, giving e.g. "<message> (os error 5)". A
    // FormatMessage failure has length 0 and gives "Unknown error".
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' || message.back() == L'.')) {
        message.remove_suffix(1);
    }
    std::string text = message.empty() ? "Unknown error" : from_wide(message);
    return text + " (os error " + std::to_string(code) + ")";
}

} // namespace tolmar::shell
