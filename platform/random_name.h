// Parts of names that nobody else can guess and so make first: staged files, names moved aside, pipes.
#pragma once

#include <string>

namespace tolmar {

// 32 hexadecimal digits from the system's random source.
[[nodiscard]] std::string random_name_part();

} // namespace tolmar
