// Linked into every Windows test program. Before any other static initialiser of the program, it creates the
// file that TOLMAR_TEST_STARTED_FILE names (cmake/wine-run sets it): a program that ends without that file
// never got as far as its own code, so the failure was Wine's in starting it, not the program's.
#include <windows.h>

namespace {

struct StartMarker {
    StartMarker() {
        static wchar_t path[32768];
        const DWORD length = ::GetEnvironmentVariableW(L"TOLMAR_TEST_STARTED_FILE", path, 32768);
        if (length == 0 || length >= 32768) {
            return;
        }
        const HANDLE file =
            ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
    }
};

__attribute__((init_priority(101))) StartMarker marker;

} // namespace
