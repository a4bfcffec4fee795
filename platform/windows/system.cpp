// System facts on Windows. Every text crosses the system's edge as UTF-16 (the W calls); the C runtime's
// narrow views (getenv, the ANSI code page) are never used, since they cannot hold every name.
#include "platform/system.h"

#include <memory>
#include <vector>

#include <windows.h>

#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/windows/win32.h"

namespace tolmar {
namespace {

// Calls `get(buffer, size)`, a Win32 getter that returns the length it wrote, or the size it needs when the
// buffer is too small, or 0 on failure; grows the buffer until the value fits. None when the call fails.
template <typename Getter> std::optional<std::wstring> grow_and_get(Getter get) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 16; ++attempt) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = get(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0 && ::GetLastError() != ERROR_SUCCESS) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(std::max<std::size_t>(length, buffer.size() * 2));
    }
    return std::nullopt;
}

std::filesystem::path system_folder() {
    auto folder = grow_and_get([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); });
    return folder ? std::filesystem::path(*folder) : std::filesystem::path(L"C:\\Windows\\System32");
}

} // namespace

std::optional<std::string> environment_variable(std::string_view name) {
    const auto wide_name = win32::to_wide(name);
    if (!wide_name || wide_name->find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    // An empty value and an unset variable both give 0; only the last error tells them apart.
    auto value = grow_and_get(
        [&](wchar_t* buffer, DWORD size) { return ::GetEnvironmentVariableW(wide_name->c_str(), buffer, size); });
    if (!value) {
        return std::nullopt;
    }
    return win32::from_wide(*value);
}

std::optional<std::filesystem::path> current_exe_path() {
    // GetModuleFileNameW cuts the name to the buffer and returns the buffer's size when the name is longer.
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 4);
    }
    return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(win32::to_wide_lossy(text));
}

std::string path_display_text(const std::filesystem::path& path) {
    return win32::from_wide_lossy(path.native());
}

std::string_view executable_suffix() {
    return ".exe";
}

std::string executable_name(std::string_view name) {
    std::string out(name);
    out += executable_suffix();
    return out;
}

std::filesystem::path default_program_data() {
    return L"C:\\ProgramData";
}

std::string current_user_id() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return {};
    }
    const win32::Handle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    // Pointer-aligned storage for the structure and the identifier behind it.
    std::vector<void*> buffer(size / sizeof(void*) + 1);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(void*)),
                               &size)) {
        return {};
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> held(text, &::LocalFree);
    return win32::from_wide(text).value_or(std::string());
}

std::optional<std::filesystem::path> local_app_data_dir() {
    // FOLDERID_LocalAppData, spelt out here rather than taken from a library of identifiers.
    constexpr KNOWNFOLDERID local_app_data = {
        0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
    wchar_t* folder = nullptr;
    const HRESULT rc = ::SHGetKnownFolderPath(local_app_data, 0, nullptr, &folder);
    const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> held(folder, &::CoTaskMemFree);
    if (FAILED(rc) || folder == nullptr || *folder == L'\0') {
        return std::nullopt;
    }
    return std::filesystem::path(folder);
}

std::filesystem::path temp_directory() {
    auto folder = grow_and_get([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); });
    if (!folder || folder->empty()) {
        return default_program_data() / L"Temp";
    }
    // GetTempPathW ends the folder with a backslash; the folder itself is meant, so that joining and taking
    // the parent of a joined path behave as for any other folder.
    std::filesystem::path path(*folder);
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

std::filesystem::path system_tool(std::string_view name) {
    // Windows PowerShell is not in the system folder itself but in a folder of its own below it.
    if (name == "powershell") {
        return system_folder() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    }
    return system_folder() / win32::to_wide_lossy(executable_name(name));
}

std::vector<std::filesystem::path> program_files_folders() {
    return {L"C:\\Program Files", L"C:\\Program Files (x86)"};
}

void restrict_library_search() {
    (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

} // namespace tolmar
