// The no-follow file functions' Linux-only cases: symbolic links, FIFOs, modes, owners, errno codes.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool is_link(const fs::path& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

TEST(ReadRegularFileLinux, refuses_links_and_everything_that_is_not_a_regular_file) {
    TempFolder dir;
    write_file(dir / "target", "secret");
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

TEST(WriteFileNoFollowLinux, a_created_file_gets_the_default_mode) {
    TempFolder dir;
    const auto path = dir / "command.json";
    ASSERT_TRUE(write_file_no_follow(path, "x"));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(path), 0644 & ~mask);
}

// What someone else may have left at the path; every one of them must end up replaced by a fresh regular file
// of ours, with whatever it pointed at left untouched.
TEST(WriteFileNoFollowLinux, never_writes_through_a_link_or_into_a_fifo) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto target = dir / "target";
        write_file(target, "untouched");

        fs::create_symlink(target, dir / "link");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

        for (const char* name : {"link", "dangling", "fifo"}) {
            const auto path = dir / name;
            auto written = private_file ? write_private_file(path, "new") : write_file_no_follow(path, "new");
            ASSERT_TRUE(written) << name << ": " << written.error().text();
            EXPECT_FALSE(is_link(path)) << name;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
            EXPECT_EQ(read_file(path), "new") << name;
        }
        EXPECT_EQ(read_file(target), "untouched");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

TEST(WriteFileNoFollowLinux, errors_carry_errno_codes) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    auto on_folder = write_file_no_follow(dir / "folder", "x");
    ASSERT_FALSE(on_folder);
    EXPECT_EQ(on_folder.error().code, EISDIR);
    auto missing = write_file_no_follow(dir / "missing" / "command.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(WritePrivateFileLinux, the_file_is_readable_by_its_owner_alone_after_every_write) {
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    ASSERT_TRUE(write_private_file(path, "first"));
    EXPECT_EQ(mode_of(path), 0600);

    fs::permissions(path, fs::perms(0666));
    ASSERT_TRUE(write_private_file(path, "second"));
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(read_file(path), "second");
}

TEST(WritePrivateFileLinux, a_file_owned_by_another_user_is_replaced) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file owned by another user";
    }
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    write_file(path, "planted");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    ASSERT_TRUE(write_private_file(path, "key"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), "key");
}

TEST(CreateSharedDirectoryLinux, a_new_folder_is_sticky_and_world_writable_an_existing_one_kept) {
    TempFolder dir;
    const auto path = dir / "a" / "b" / "TolmarVPN";
    ASSERT_TRUE(create_shared_directory(path));
    EXPECT_EQ(mode_of(path), 01777);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_TRUE(create_shared_directory(path));
    EXPECT_EQ(mode_of(path), 0755);

    write_file(dir / "file", "");
    auto on_file = create_shared_directory(dir / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().code, ENOTDIR);
}

TEST(RemoveFileLinux, removes_a_link_itself_and_reports_a_missing_file) {
    TempFolder dir;
    write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(remove_file(dir / "link"));
    EXPECT_FALSE(is_link(dir / "link"));
    EXPECT_EQ(read_file(dir / "target"), "kept");

    auto missing = remove_file(dir / "link");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

} // namespace
} // namespace tolmar
