// Facts about the running system and process: environment variables, the program's own path, well-known
// folders and where the system's tools live. One header, one implementation per OS (platform/<os>/system.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmar {

// The value of the environment variable `name`; none when it is unset or its value is not valid Unicode
// (UTF-8 on Linux, UTF-16 on Windows). An empty value is a value.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// The full path of the running program's executable; none when the system cannot tell it.
[[nodiscard]] std::optional<std::filesystem::path> current_exe_path();

// A path from UTF-8 text (an environment variable's value, a name from a file): on Linux the bytes as they are,
// on Windows converted to UTF-16 with U+FFFD for every invalid sequence. Never throws. Use it rather than
// std::filesystem::path(std::string), which on Windows reads the text in the ANSI code page.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// A path as UTF-8 text for display and for the command lines built from it: every part that is not valid
// Unicode (invalid UTF-8 bytes on Linux, unpaired UTF-16 surrogates on Windows) becomes U+FFFD. Never throws.
[[nodiscard]] std::string path_display_text(const std::filesystem::path& path);

// What executable file names end with: ".exe" on Windows, "" on Linux.
[[nodiscard]] std::string_view executable_suffix();

// `name` followed by the executable suffix: "wireguard" -> "wireguard.exe" on Windows.
[[nodiscard]] std::string executable_name(std::string_view name);

// The machine-wide data folder used when PROGRAMDATA does not name one: "C:\ProgramData" on Windows,
// "/var/lib" on Linux (the folder for state that programs keep for the whole machine).
[[nodiscard]] std::filesystem::path default_program_data();

// Limits where the process loads libraries from at run time to the system folder (Windows:
// SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32; nothing to do on Linux). Call it first in main,
// before anything loads a library.
void restrict_library_search();

// The calling user's id as the helper's data folder names user folders: Linux the effective uid in decimal;
// Windows the SID of the process token's user in its string form ("S-1-5-21-..."). Empty when it cannot be told.
[[nodiscard]] std::string current_user_id();

// The calling user's own folder for data kept on this machine: Windows the local application data folder
// (FOLDERID_LocalAppData, "%LOCALAPPDATA%"); Linux XDG_DATA_HOME when it is set to an absolute path, else
// HOME joined with ".local/share", else the home folder of the user's password entry joined with the same. None
// when it cannot be told.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();

// The process's temporary folder (Windows: GetTempPath; Linux: TMPDIR when set, else /tmp).
[[nodiscard]] std::filesystem::path temp_directory();

// How to start one of the system's own tools (`sc`, `powershell`): on Windows the program of that name in the
// system folder, never the current folder; on Linux the bare name, which run_process looks up on PATH.
[[nodiscard]] std::filesystem::path system_tool(std::string_view name);

// The fixed folders where installed applications live, in search order: "C:\Program Files" then
// "C:\Program Files (x86)" on Windows; "/opt" then "/usr/lib" on Linux.
[[nodiscard]] std::vector<std::filesystem::path> program_files_folders();

} // namespace tolmar
