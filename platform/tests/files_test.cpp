#include "platform/files.h"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool is_link(const fs::path& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

TEST(ReadRegularFile, reads_a_regular_file_whole) {
    TempFolder dir;
    std::string content(200'000, 'x');
    content += std::string("\0\xff end", 6);
    put(dir / "f", content);
    auto read = read_regular_file(dir / "f");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, content);
}

TEST(ReadRegularFile, refuses_links_and_everything_that_is_not_a_regular_file) {
    TempFolder dir;
    put(dir / "target", "secret");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        auto read = read_regular_file(dir / c.name); // a FIFO without a writer must not block here
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.code) << c.name;
    }
}

TEST(WriteFileNoFollow, creates_and_replaces_the_whole_content) {
    TempFolder dir;
    const auto path = dir / "command.json";
    ASSERT_TRUE(write_file_no_follow(path, "a longer first content"));
    ASSERT_TRUE(write_file_no_follow(path, "short"));
    EXPECT_EQ(slurp(path), "short");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(path), 0644 & ~mask);
}

// What someone else may have left at the path; every one of them must end up replaced by a fresh regular file
// of ours, with whatever it pointed at or shared left untouched.
TEST(WriteFileNoFollow, never_writes_through_what_stands_at_the_path) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto target = dir / "target";
        put(target, "untouched");

        fs::create_symlink(target, dir / "link");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        fs::create_hard_link(target, dir / "hardlink");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

        for (const char* name : {"link", "dangling", "hardlink", "fifo"}) {
            const auto path = dir / name;
            auto written = private_file ? write_private_file(path, "new") : write_file_no_follow(path, "new");
            ASSERT_TRUE(written) << name << ": " << written.error().text();
            EXPECT_FALSE(is_link(path)) << name;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
            EXPECT_EQ(fs::hard_link_count(path), 1u) << name;
            EXPECT_EQ(slurp(path), "new") << name;
        }
        EXPECT_EQ(slurp(target), "untouched");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

TEST(WriteFileNoFollow, a_folder_at_the_path_is_an_error) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    auto written = write_file_no_follow(dir / "folder", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EISDIR);
}

TEST(WriteFileNoFollow, a_missing_folder_is_an_error) {
    TempFolder dir;
    auto written = write_file_no_follow(dir / "missing" / "command.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ENOENT);
}

TEST(WritePrivateFile, the_file_is_readable_by_its_owner_alone_after_every_write) {
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    ASSERT_TRUE(write_private_file(path, "first"));
    EXPECT_EQ(mode_of(path), 0600);

    fs::permissions(path, fs::perms(0666));
    ASSERT_TRUE(write_private_file(path, "second"));
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(slurp(path), "second");
}

TEST(WritePrivateFile, a_file_owned_by_another_user_is_replaced) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file owned by another user";
    }
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    put(path, "planted");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    ASSERT_TRUE(write_private_file(path, "key"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(path), "key");
}

TEST(CreateSharedDirectory, creates_parents_and_a_sticky_world_writable_folder) {
    TempFolder dir;
    const auto path = dir / "a" / "b" / "TolmarVPN";
    ASSERT_TRUE(create_shared_directory(path));
    EXPECT_EQ(mode_of(path), 01777);
    // Calling it again on the existing folder succeeds and leaves it as it is.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_TRUE(create_shared_directory(path));
    EXPECT_EQ(mode_of(path), 0755);

    put(dir / "file", "");
    auto on_file = create_shared_directory(dir / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().code, ENOTDIR);
}

TEST(CreateDirectories, creates_missing_parents_and_accepts_an_existing_folder) {
    TempFolder dir;
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
    put(dir / "file", "");
    EXPECT_FALSE(tolmar::create_directories(dir / "file" / "sub"));
}

TEST(RemoveFile, removes_a_link_itself_and_reports_a_missing_file) {
    TempFolder dir;
    put(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(remove_file(dir / "link"));
    EXPECT_FALSE(is_link(dir / "link"));
    EXPECT_EQ(slurp(dir / "target"), "kept");

    auto missing = remove_file(dir / "link");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

} // namespace
} // namespace tolmar
