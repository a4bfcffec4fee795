// System facts on Linux: bytes that are not UTF-8, the Linux names and folders, TMPDIR.
#include "platform/system.h"

#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

TEST(EnvironmentVariableLinux, a_value_that_is_not_utf8_is_none) {
    // The variable starts unset and gets its earlier state back when the test ends.
    test::ScopedVariable variable("TOLMAR_PLATFORM_TEST_VARIABLE", std::nullopt);
    // The values are a valid prefix followed by 0xff, a lone continuation byte, and a two-byte
    // lead byte with nothing after it; none is valid UTF-8.
    for (const char* value : {"bad\xff", "\x80", "\xc3"}) {
        variable.set(value);
        EXPECT_EQ(environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE"), std::nullopt) << value;
    }
}

TEST(SystemLinux, names_and_folders) {
    EXPECT_EQ(executable_suffix(), "");
    EXPECT_EQ(executable_name("wireguard"), "wireguard");
    EXPECT_EQ(default_program_data(), "/var/lib");
    EXPECT_EQ(system_tool("sc"), "sc");
    EXPECT_EQ(program_files_folders(), (std::vector<std::filesystem::path>{"/opt", "/usr/lib"}));
}

TEST(SystemLinux, path_display_text_replaces_what_is_not_unicode) {
    EXPECT_EQ(path_display_text("/srv/Ma\xc3\xaf/it's"), "/srv/Ma\xc3\xaf/it's");
    // The first path is valid UTF-8 and comes back unchanged. Each invalid byte here becomes one
    // U+FFFD (EF BF BD), so two bad bytes give two replacements. path_from_utf8 keeps the raw
    // bytes in the native form.
    EXPECT_EQ(path_display_text("/srv/bad\xff\xfe/x"), "/srv/bad\xef\xbf\xbd\xef\xbf\xbd/x");
    EXPECT_EQ(path_from_utf8("/srv/bad\xff").native(), "/srv/bad\xff");
}

TEST(SystemLinux, temp_directory_follows_tmpdir) {
    test::ScopedVariable tmpdir("TMPDIR", "/some/where");
    EXPECT_EQ(temp_directory(), "/some/where");
    // An empty TMPDIR is treated like an unset one.
    tmpdir.set("");
    EXPECT_EQ(temp_directory(), "/tmp");
    tmpdir.set(std::nullopt);
    EXPECT_EQ(temp_directory(), "/tmp");
}

TEST(SystemLinux, current_user_id_is_the_effective_uid) {
    EXPECT_EQ(current_user_id(), std::to_string(::geteuid()));
    if (::geteuid() != 0) {
        return;
    }
    // The effective uid counts, not the real one: as another user (nobody) it names that user.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Only the effective uid becomes 65534; the real and saved uids stay root.
        const bool switched = ::setresuid(0, 65534, 0) == 0;
        // A child that cannot switch sends an empty id, so the comparison below fails.
        const std::string id = switched ? current_user_id() : "";
        const bool sent = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // The parent closes its write end before reading, so a child that writes nothing gives
    // end-of-file and not a hang; the buffer leaves room for a terminating zero.
    char buffer[32] = {};
    const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer - 1);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "65534");
}

TEST(SystemLinux, local_app_data_dir_follows_xdg_data_home_then_home_then_the_password_entry) {
    test::ScopedVariable data_home("XDG_DATA_HOME", std::nullopt);
    test::ScopedVariable home("HOME", "/home/someone");
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path own_home = entry->pw_dir;
    struct Case {
        std::optional<std::string_view> data_home;
        std::optional<std::string_view> home;
        std::filesystem::path expected;
    };
    // XDG_DATA_HOME is used only when it is absolute; a relative, empty or unset value falls back
    // to $HOME/.local/share. An empty or unset HOME falls back to the password entry's home for
    // the effective uid.
    const Case cases[] = {
        {"/srv/data", "/home/someone", "/srv/data"},
        {"relative/data", "/home/someone", "/home/someone/.local/share"},
        {"", "/home/someone", "/home/someone/.local/share"},
        {std::nullopt, "/home/someone", "/home/someone/.local/share"},
        {std::nullopt, "", own_home / ".local/share"},
        {std::nullopt, std::nullopt, own_home / ".local/share"},
    };
    for (const auto& c : cases) {
        data_home.set(c.data_home);
        home.set(c.home);
        EXPECT_EQ(local_app_data_dir(), c.expected)
            << c.data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

} // namespace
} // namespace tolmar
