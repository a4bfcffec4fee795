/*
 * Gives a Windows test program its arguments after the program name. It converts them lossily to
 * UTF-8 from the wide command line, not from argv, after putting stdout and stderr into binary
 * mode.
 */
#include "platform/tests/support/program_arguments.h"

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include "platform/windows/win32.h"

namespace tolmar::test {

std::vector<std::string> program_arguments(int, char**) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                               &::LocalFree);
    std::vector<std::string> out;
    // Index 0 is the program name. If parsing fails, wide stays null and the list stays empty.
    for (int i = 1; wide && i < count; ++i) {
        out.push_back(win32::from_wide_lossy(wide.get()[i]));
    }
    return out;
}

} // namespace tolmar::test
