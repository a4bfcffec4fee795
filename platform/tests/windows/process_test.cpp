// The process runner's Windows-only cases: UTF-16 command lines, the search for a bare name, system texts.
#include "platform/process.h"

#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;

// Finds the helper child next to the running test executable. If that executable's path is
// unknown, value_or gives an empty path, and the result is just the helper's file name.
fs::path test_child() {
    return current_exe_path().value_or("").parent_path() / executable_name("tolmar_platform_test_child");
}

// Changes the current folder for the life of the object.
class ScopedCurrentFolder {
public:
    // The folder in force at construction is saved first, so the destructor can switch back even
    // when an assertion ends the test early. Copying is deleted so the restore runs once.
    explicit ScopedCurrentFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
    ~ScopedCurrentFolder() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(RunProcessWindows, arguments_beyond_ascii_reach_the_child_unchanged) {
    const std::vector<std::string> arguments{"Ma\xc3\xaf", "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e",
                                             "\xf0\x9f\x98\x80\"\\", "C:\\Users\\J\xc3\xbcrgen\\tolmar.conf"};
    // The leading "args" word goes ahead of the arguments under test. The expected output is each
    // argument followed by "|", so an argument that is split, merged or re-encoded on the way to
    // the child changes the joined text. A blank, a quote and a trailing backslash sit beside
    // bytes beyond ASCII.
    std::vector<std::string> steps{"args"};
    steps.insert(steps.end(), arguments.begin(), arguments.end());
    auto result = run_process(test_child(), steps);
    // The streamed error text is only evaluated when the assertion fails, so error() is not
    // reached on success.
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_data, arguments[0] + "|" + arguments[1] + "|" + arguments[2] + "|" + arguments[3] + "|");
}

TEST(RunProcessWindows, a_program_in_a_folder_with_blanks_runs) {
    test::TempFolder folder;
    // Both the folder and the file name contain a blank, so the program path must stay one piece
    // on the command line. The two steps passed lead to the expected exit code 9 and output "ran".
    const fs::path program = folder / "with blank" / "child copy.exe";
    test::copy_program(test_child(), program);
    auto result = run_process(program, std::vector<std::string>{"out:ran", "exit:9"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, 9);
    EXPECT_EQ(result->stdout_data, "ran");
}

TEST(RunProcessWindows, a_bare_name_is_looked_up_on_path_only_never_in_the_current_folder) {
    test::TempFolder folder;
    test::copy_program(test_child(), folder / "bin" / "tolmar-on-path.exe");
    test::copy_program(test_child(), folder / "here" / "tolmar-here-only.exe");
    // PATH holds only bin while the current folder is here, so each copy can be reached by exactly
    // one route.
    test::ScopedVariable path("PATH", (folder / "bin").string());
    ScopedCurrentFolder here(folder / "here");

    auto found = run_process("tolmar-on-path", std::vector<std::string>{"out:found"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->stdout_data, "found");

    // All three names must fail with ERROR_FILE_NOT_FOUND. The copy in the current folder stays
    // unfound even when it is named with its .exe suffix.
    for (const char* name : {"tolmar-here-only", "tolmar-here-only.exe", "tolmar-nowhere"}) {
        auto missing = run_process(name, std::vector<std::string>{});
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND) << name;
    }
}

TEST(RunProcessWindows, failures_carry_the_system_text_and_code) {
    test::TempFolder folder;
    auto missing = run_process(folder / "missing.exe", std::vector<std::string>{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    // The system's own message (its wording differs between Windows and Wine), on one line, then the code.
    const std::string text = missing.error().text();
    EXPECT_FALSE(missing.error().message.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;

    // A file that is no program.
    test::write_file(folder / "text.exe", "not a program");
    auto not_a_program = run_process(folder / "text.exe", std::vector<std::string>{});
    ASSERT_FALSE(not_a_program);
    EXPECT_EQ(not_a_program.error().code, ERROR_BAD_EXE_FORMAT);

    EXPECT_EQ(OsError::timed_out().code, static_cast<int>(WAIT_TIMEOUT));
    // 15 is the length of " (os error 258)", so this holds only when that suffix ends the text.
    // 258 is WAIT_TIMEOUT, the code checked just above.
    EXPECT_EQ(OsError::timed_out().text().find(" (os error 258)") + 15, OsError::timed_out().text().size());
}

} // namespace
} // namespace tolmar
