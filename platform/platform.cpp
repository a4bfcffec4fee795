// The platform library's portable part.
#include "platform/process.h"

#include <cstring>

namespace tolmar {

OsError OsError::from_errno(int code) {
    return OsError{std::strerror(code), code};
}

} // namespace tolmar
