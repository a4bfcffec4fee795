/*
 * Tests the platform system functions. It checks that an environment variable reads as none when
 * unset and as a value when empty, and that this program's own path is named with the platform's
 * executable suffix. It also checks that UTF-8 text survives a trip into a path and back, and that
 * the temporary, program data, program files and local app data folders are absolute.
 */
#include "platform/system.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

TEST(EnvironmentVariable, unset_is_none_and_empty_is_a_value) {
    struct Case {
        const char* name;
        std::optional<std::string_view> value; // none: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::string()},
        {"plain", "C:\\ProgramData", std::string("C:\\ProgramData")},
        {"unicode", "Ma\xc3\xaf \xe6\x97\xa5\xf0\x9f\x98\x80", std::string("Ma\xc3\xaf \xe6\x97\xa5\xf0\x9f\x98\x80")},
    };
    // One ScopedVariable serves every case, so each set replaces whatever the previous case left.
    // The cases therefore need no particular order.
    test::ScopedVariable variable("TOLMAR_PLATFORM_TEST_VARIABLE", std::nullopt);
    for (const auto& c : cases) {
        variable.set(c.value);
        EXPECT_EQ(environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE"), c.expected) << c.name;
    }
}

TEST(System, current_exe_path_names_this_test_program) {
    auto path = current_exe_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // The expected name also goes through executable_name, so the check holds whether or not this
    // platform adds a suffix.
    EXPECT_EQ(path->filename(), executable_name("tolmar_platform_tests"));
}

TEST(System, executable_names_carry_the_suffix) {
    EXPECT_EQ(executable_name("wireguard"), "wireguard" + std::string(executable_suffix()));
    // An empty base name yields the suffix alone.
    EXPECT_EQ(executable_name(""), std::string(executable_suffix()));
}

TEST(System, unicode_text_survives_the_way_into_a_path_and_back) {
    // The empty text must survive too. The slash in the third text may split it into path parts,
    // yet the display text must join them back byte for byte.
    for (const char* text : {"", "TolmarVPN", "Ma\xc3\xaf/it's", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"}) {
        EXPECT_EQ(path_display_text(path_from_utf8(text)), text) << text;
    }
    // A slash separates parts, so "a/b" has the file name "b".
    EXPECT_EQ(path_from_utf8("a/b").filename(), "b");
}

TEST(System, the_temporary_folder_is_absolute) {
    EXPECT_TRUE(temp_directory().is_absolute());
    EXPECT_TRUE(default_program_data().is_absolute());
    // If program_files_folders returns no folders, this loop checks nothing.
    for (const auto& folder : program_files_folders()) {
        EXPECT_TRUE(folder.is_absolute()) << folder;
    }
}

TEST(System, the_users_id_and_own_data_folder_are_known) {
    EXPECT_FALSE(current_user_id().empty());
    auto local = local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_absolute()) << *local;
}

} // namespace
} // namespace tolmar
