// System facts on Linux.
#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/text.h"

namespace tolmar {

// Returns the value only when the variable is set and holds valid UTF-8. Unset and non-UTF-8 both
// give nullopt, so callers cannot tell the two apart.
std::optional<std::string> environment_variable(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// /proc/self/exe is a link to the running program, and reading it gives that program's path. A
// failed or empty read gives nullopt.
std::optional<std::filesystem::path> current_exe_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

// A Linux path is raw bytes that need not be UTF-8, so it goes through utf8_lossy before being
// shown.
std::string path_display_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

// Linux programs have no suffix, so executable_name returns the name unchanged.
std::string_view executable_suffix() {
    return "";
}

std::string executable_name(std::string_view name) {
    std::string out(name);
    out += executable_suffix();
    return out;
}

std::filesystem::path default_program_data() {
    return "/var/lib";
}

std::string current_user_id() {
    return std::to_string(::geteuid());
}

// XDG_DATA_HOME is used only when it is absolute. Otherwise the base is HOME, or failing that the
// password database home of the effective user, with .local/share appended; for example,
// HOME=/home/u gives /home/u/.local/share.
std::optional<std::filesystem::path> local_app_data_dir() {
    // Read as bytes: a path on Linux is whatever bytes the variable holds.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        return std::filesystem::path(data_home);
    }
    std::filesystem::path home;
    const char* home_variable = std::getenv("HOME");
    if (home_variable != nullptr && home_variable[0] != '\0') {
        home = home_variable;
    } else {
        // sysconf returns -1 when it gives no size, and 16384 bytes is used instead.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        int rc = 0;
        // getpwuid_r returns ERANGE when the buffer is too small. The buffer then doubles,
        // stopping once it reaches 1 MiB (1u << 20).
        while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        // An error, a missing entry or an empty home gives nullopt rather than a relative
        // .local/share.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        home = found->pw_dir;
    }
    return home / ".local" / "share";
}

// An empty TMPDIR counts as unset.
std::filesystem::path temp_directory() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return "/tmp";
}

std::filesystem::path system_tool(std::string_view name) {
    return std::filesystem::path(std::string(name));
}

std::vector<std::filesystem::path> program_files_folders() {
    return {"/opt", "/usr/lib"};
}

void restrict_library_search() {}

} // namespace tolmar
