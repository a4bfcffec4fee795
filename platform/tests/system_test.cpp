#include "platform/system.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// Each test of this binary runs alone in its process, so changing the environment here races with nothing.
TEST(EnvironmentVariable, unset_and_non_unicode_values_are_none_and_empty_is_a_value) {
    struct Case {
        const char* name;
        const char* value; // nullptr: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"unset", nullptr, std::nullopt},
        {"empty", "", std::string()},
        {"plain", "C:\\ProgramData", std::string("C:\\ProgramData")},
        {"unicode", "Ma\xc3\xaf", std::string("Ma\xc3\xaf")},
        {"invalid utf-8", "bad\xff", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
    };
    const char* variable = "TOLMAR_PLATFORM_TEST_VARIABLE";
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv(variable);
        } else {
            ::setenv(variable, c.value, 1);
        }
        EXPECT_EQ(environment_variable(variable), c.expected) << c.name;
    }
    ::unsetenv(variable);
}

TEST(System, current_exe_path_names_this_test_program) {
    auto path = current_exe_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "tolmar_platform_tests");
}

TEST(System, linux_names_and_folders) {
    EXPECT_EQ(executable_suffix(), "");
    EXPECT_EQ(executable_name("wireguard"), "wireguard");
    EXPECT_EQ(default_program_data(), "/var/lib");
    EXPECT_EQ(system_tool("sc"), "sc");
    EXPECT_EQ(program_files_folders(), (std::vector<std::filesystem::path>{"/opt", "/usr/lib"}));
}

TEST(System, path_display_text_replaces_what_is_not_unicode) {
    EXPECT_EQ(path_display_text("/srv/Ma\xc3\xaf/it's"), "/srv/Ma\xc3\xaf/it's");
    EXPECT_EQ(path_display_text("/srv/bad\xff\xfe/x"), "/srv/bad\xef\xbf\xbd\xef\xbf\xbd/x");
    EXPECT_EQ(path_display_text(""), "");
}

TEST(System, temp_directory_follows_tmpdir) {
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(temp_directory(), "/some/where");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_directory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_directory(), "/tmp");
    if (old) {
        ::setenv("TMPDIR", old->c_str(), 1);
    }
}

} // namespace
} // namespace tolmar
