#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;

TEST(ReadRegularFile, reads_a_regular_file_whole) {
    TempFolder dir;
    std::string content(200'000, 'x');
    content += std::string("\0\xff end\r\n", 8);
    write_file(dir / "f", content);
    auto read = read_regular_file(dir / "f");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, content);

    write_file(dir / "empty", "");
    EXPECT_EQ(read_regular_file(dir / "empty"), std::string());
}

TEST(ReadRegularFile, refuses_a_folder_and_a_missing_file) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    for (const char* name : {"folder", "missing"}) {
        auto read = read_regular_file(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_NE(read.error().code, 0) << name;
        EXPECT_FALSE(read.error().message.empty()) << name;
    }
}

TEST(WriteFileNoFollow, creates_and_replaces_the_whole_content) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto path = dir / "command.json";
        const auto write = [&](std::string_view data) {
            return private_file ? write_private_file(path, data) : write_file_no_follow(path, data);
        };
        ASSERT_TRUE(write("a longer first content"));
        ASSERT_TRUE(write("short"));
        EXPECT_EQ(read_file(path), "short") << private_file;
        ASSERT_TRUE(write(""));
        EXPECT_EQ(read_file(path), "") << private_file;
    }
}

// A second name of another file must end up replaced by a fresh file of ours, the other file untouched.
TEST(WriteFileNoFollow, never_writes_into_a_file_with_another_name) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto target = dir / "target";
        write_file(target, "untouched");
        fs::create_hard_link(target, dir / "hardlink");
        auto written =
            private_file ? write_private_file(dir / "hardlink", "new") : write_file_no_follow(dir / "hardlink", "new");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(fs::hard_link_count(dir / "hardlink"), 1u);
        EXPECT_EQ(read_file(dir / "hardlink"), "new");
        EXPECT_EQ(read_file(target), "untouched");
        EXPECT_EQ(fs::hard_link_count(target), 1u);
    }
}

TEST(WriteFileNoFollow, a_folder_at_the_path_or_a_missing_folder_is_an_error) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    for (const auto& path : {dir / "folder", dir / "missing" / "command.json"}) {
        auto written = write_file_no_follow(path, "x");
        ASSERT_FALSE(written) << path;
        EXPECT_NE(written.error().code, 0) << path;
        EXPECT_FALSE(written.error().message.empty()) << path;
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(CreateSharedDirectory, creates_parents_accepts_an_existing_folder_and_refuses_a_file) {
    TempFolder dir;
    const auto path = dir / "a" / "b" / "TolmarVPN";
    ASSERT_TRUE(create_shared_directory(path));
    EXPECT_TRUE(fs::is_directory(path));
    ASSERT_TRUE(create_shared_directory(path));

    write_file(dir / "file", "");
    EXPECT_FALSE(create_shared_directory(dir / "file"));
}

TEST(CreateDirectories, creates_missing_parents_and_accepts_an_existing_folder) {
    TempFolder dir;
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
    write_file(dir / "file", "");
    EXPECT_FALSE(tolmar::create_directories(dir / "file"));
    EXPECT_FALSE(tolmar::create_directories(dir / "file" / "sub"));
}

TEST(RemoveFile, removes_a_file_and_reports_a_missing_one) {
    TempFolder dir;
    write_file(dir / "f", "x");
    ASSERT_TRUE(remove_file(dir / "f"));
    EXPECT_FALSE(fs::exists(dir / "f"));
    auto missing = remove_file(dir / "f");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().code, 0);
}

} // namespace
} // namespace tolmar
