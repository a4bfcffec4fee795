// The result type of every fallible operation of the desktop program: its value or an AppError.
#pragma once

#include <tl/expected.hpp>

#include "base/app_error.h"

namespace tolmar {

template <typename T> using Result = tl::expected<T, AppError>;

// Shorthand for the error side: `return fail(AppError::tunnel("..."));`
inline tl::unexpected<AppError> fail(AppError error) {
    return tl::unexpected<AppError>(std::move(error));
}

} // namespace tolmar
