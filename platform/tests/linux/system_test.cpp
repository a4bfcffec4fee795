// System facts on Linux: bytes that are not UTF-8, the Linux names and folders, TMPDIR.
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

TEST(EnvironmentVariableLinux, a_value_that_is_not_utf8_is_none) {
    test::ScopedVariable variable("TOLMAR_PLATFORM_TEST_VARIABLE", std::nullopt);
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
    EXPECT_EQ(path_display_text("/srv/bad\xff\xfe/x"), "/srv/bad\xef\xbf\xbd\xef\xbf\xbd/x");
    EXPECT_EQ(path_from_utf8("/srv/bad\xff").native(), "/srv/bad\xff");
}

TEST(SystemLinux, temp_directory_follows_tmpdir) {
    test::ScopedVariable tmpdir("TMPDIR", "/some/where");
    EXPECT_EQ(temp_directory(), "/some/where");
    tmpdir.set("");
    EXPECT_EQ(temp_directory(), "/tmp");
    tmpdir.set(std::nullopt);
    EXPECT_EQ(temp_directory(), "/tmp");
}

} // namespace
} // namespace tolmar
