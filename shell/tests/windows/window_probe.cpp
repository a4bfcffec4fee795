// tolmar_window_probe: reads and prods the desktop program's main window through Win32, for the run of the
// whole program under Wine (scripts/windows_program_driver.js). It runs under the same Wine server as the
// program, so it sees the same windows and the same foreground.
//
//   tolmar_window_probe state      one line: "visible=0|1 foreground=0|1 rect=LEFT,TOP,RIGHT,BOTTOM"
//   tolmar_window_probe close      posts WM_CLOSE to the window, as Alt+F4 or the system menu would
//   tolmar_window_probe activate   shows a window of its own and makes it the foreground window, then waits
//                                  (at most 20 s) until the program's window is hidden; prints "hidden=0|1"
//   tolmar_window_probe launch PROGRAM [ARGUMENT...]
//                                  starts PROGRAM with PROGRAMDATA set to TOLMAR_PROBE_PROGRAMDATA, waits for it
//                                  to end and exits with its exit code. Wine sets PROGRAMDATA of a program started
//                                  from a Unix shell from its registry, whatever the shell had; a program started
//                                  by another Windows program gets the environment it is given.
//
// Exit code 0 once the window was found and the action done, 2 when there is no such window, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND main_window() {
    return FindWindowW(L"TolmarShellWindow", L"TolmarVPN");
}

int print_state(HWND window) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) {
        return 1;
    }
    std::printf("visible=%d foreground=%d rect=%ld,%ld,%ld,%ld\n", IsWindowVisible(window) ? 1 : 0,
                GetForegroundWindow() == window ? 1 : 0, rect.left, rect.top, rect.right, rect.bottom);
    return 0;
}

int activate_other(HWND window) {
    WNDCLASSW klass{};
    klass.lpfnWndProc = DefWindowProcW;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = L"TolmarWindowProbe";
    RegisterClassW(&klass);
    HWND other = CreateWindowExW(0, klass.lpszClassName, L"Another program", WS_OVERLAPPEDWINDOW, 10, 10, 200, 120,
                                 nullptr, nullptr, klass.hInstance, nullptr);
    if (other == nullptr) {
        return 1;
    }
    ShowWindow(other, SW_SHOW);
    SetForegroundWindow(other);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (IsWindowVisible(window) && GetTickCount64() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    const bool hidden = !IsWindowVisible(window);
    DestroyWindow(other);
    std::printf("hidden=%d\n", hidden ? 1 : 0);
    return 0;
}

// The command line after the probe's own first two words (its name and "launch"), as it was given.
const wchar_t* after_two_words(const wchar_t* line) {
    for (int word = 0; word < 2; ++word) {
        bool quoted = false;
        while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
            quoted = *line == L'"' ? !quoted : quoted;
            ++line;
        }
        while (*line == L' ' || *line == L'\t') {
            ++line;
        }
    }
    return line;
}

int launch() {
    wchar_t program_data[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"TOLMAR_PROBE_PROGRAMDATA", program_data, MAX_PATH) == 0) {
        std::fprintf(stderr, "tolmar_window_probe: TOLMAR_PROBE_PROGRAMDATA is not set\n");
        return 1;
    }
    SetEnvironmentVariableW(L"PROGRAMDATA", program_data);
    std::wstring command(after_two_words(GetCommandLineW()));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "tolmar_window_probe: cannot start the program (%lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "launch") == 0) {
        return launch();
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: tolmar_window_probe state|close|activate|launch PROGRAM [ARGUMENT...]\n");
        return 1;
    }
    HWND window = main_window();
    if (window == nullptr) {
        std::printf("no window\n");
        return 2;
    }
    int code = 1;
    if (std::strcmp(argv[1], "state") == 0) {
        code = print_state(window);
    } else if (std::strcmp(argv[1], "close") == 0) {
        code = PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    } else if (std::strcmp(argv[1], "activate") == 0) {
        code = activate_other(window);
    } else {
        std::fprintf(stderr, "tolmar_window_probe: unknown action %s\n", argv[1]);
    }
    std::fflush(stdout);
    return code;
}
