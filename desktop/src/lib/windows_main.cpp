// The Windows entry of tolmarvpn-desktop.exe, a GUI program: the wide command line as UTF-8 arguments.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "lib/startup.h"

namespace {

std::string utf8_of(const wchar_t* wide) {
    std::u16string units;
    for (; *wide != L'\0'; ++wide) {
        units.push_back(static_cast<char16_t>(*wide));
    }
    // An unpaired surrogate cannot be written as UTF-8: such an argument is passed on empty.
    return tolmar::utf16_to_utf8(units).value_or(std::string());
}

} // namespace

// program_entry
int main() {
    // Libraries loaded by name come from the system folder or the program's own, never the working folder or
    // PATH; set before anything is loaded.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide != nullptr && i < count; ++i) {
        args.push_back(utf8_of(wide[i]));
    }
    if (wide != nullptr) {
        LocalFree(wide);
    }
    if (args.empty()) {
        args.emplace_back("tolmarvpn-desktop.exe");
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    tolmar::start_application(static_cast<int>(args.size()), argv.data());
}
