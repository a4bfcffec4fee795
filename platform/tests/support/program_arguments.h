// For the small programs that tests start: their arguments as UTF-8 and their outputs as raw bytes.
#pragma once

#include <string>
#include <vector>

namespace tolmar::test {

// The arguments after the program's name, as UTF-8 (on Windows read from the UTF-16 command line, not from
// the code-page `argv`). Also puts standard output and standard error in binary mode, so that what the
// program writes reaches the test byte for byte.
std::vector<std::string> program_arguments(int argc, char** argv);

} // namespace tolmar::test
