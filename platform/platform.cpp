// The platform library's portable part.
#include "platform/process.h"
#include "platform/random_name.h"

#include <cstring>
#include <random>

namespace tolmar {

OsError OsError::from_errno(int code) {
    return OsError{std::strerror(code), code};
}

std::string random_name_part() {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    // Four draws, each written as eight hexadecimal digits, make the 32 digits the name part
    // needs.
    for (int i = 0; i < 4; ++i) {
        const unsigned value = random();
        for (int shift = 0; shift < 32; shift += 4) {
            // Takes the four-bit groups from the lowest up, so each draw's digits appear least
            // significant first.
            out += digits[(value >> shift) & 0xf];
        }
    }
    return out;
}

} // namespace tolmar
