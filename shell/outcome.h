// Outcome<T>: the result of a shell operation: its value or the shell's own description of the failure.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace tolmar::shell {

template <typename T> using Outcome = tl::expected<T, std::string>;

inline tl::unexpected<std::string> shell_error(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}

} // namespace tolmar::shell
