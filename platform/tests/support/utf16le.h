// Text as the bytes of little-endian UTF-16, the form Windows keeps a credential's secret in, for tests.
#pragma once

#include <string_view>
#include <vector>

namespace tolmar::test {

inline std::vector<unsigned char> utf16le(std::u16string_view text) {
    std::vector<unsigned char> out;
    for (char16_t unit : text) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return out;
}

} // namespace tolmar::test
