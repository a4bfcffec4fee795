// The file functions' Linux-only cases: symbolic links, FIFOs, hard links, sparse files, modes, owners, other
// users (as root), errno codes.
#include "platform/files.h"
#include "platform/service_folder.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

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

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The user `nobody`, which Debian always has: another user for the tests that run as root.
constexpr uid_t nobody = 65534;

bool is_root() {
    return ::geteuid() == 0;
}

// Runs `body` in a child process with the rights of `uid` (and the group of the same number) and gives its
// exit code: 0 when `body` returned true. The tests run single-threaded, so the child may run any code.
int as_user(uid_t uid, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
        ::_exit(dropped ? (body() ? 0 : 1) : 2);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// A sparse file of `size` bytes.
void make_sparse(const fs::path& path, off_t size) {
    put(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(ReadRegularFileLinux, reads_a_regular_file_whole_and_tells_who_can_have_written_it) {
    TempFolder dir;
    std::string content(200'000, 'x');
    content += std::string("\0\xff end", 6);
    put(dir / "f", content);
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
    auto read = read_regular_file(dir / "f", content.size());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, content);
    EXPECT_EQ(read->writer, is_root() ? FileWriter::service : FileWriter::self);

    // A file others may write could be anyone's words, whoever owns it.
    for (mode_t mode : {0666, 0664}) {
        ASSERT_EQ(::chmod((dir / "f").c_str(), mode), 0);
        read = read_regular_file(dir / "f", content.size());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->writer, FileWriter::other) << mode;
    }
    if (is_root()) {
        ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
        ASSERT_EQ(::chown((dir / "f").c_str(), nobody, nobody), 0);
        read = read_regular_file(dir / "f", content.size());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->writer, FileWriter::other);
    }
}

TEST(ReadRegularFileLinux, refuses_links_large_files_and_everything_that_is_not_a_plain_regular_file) {
    TempFolder dir;
    put(dir / "target", "secret");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    put(dir / "linked", "twice");
    fs::create_hard_link(dir / "linked", dir / "second-name");
    put(dir / "at-the-bound", std::string(64, 'x'));
    put(dir / "past-the-bound", std::string(65, 'x'));
    make_sparse(dir / "huge", off_t(1) << 30);

    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"link", ELOOP},    {"fifo", EINVAL},          {"folder", EISDIR}, {"missing", ENOENT},
                          {"linked", EMLINK}, {"past-the-bound", EFBIG}, {"huge", EFBIG}};
    for (const auto& c : cases) {
        auto read = read_regular_file(dir / c.name, 64); // a FIFO without a writer must not block here
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.code) << c.name;
    }
    auto read = read_regular_file(dir / "at-the-bound", 64);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data.size(), 64u);
}

TEST(WriteFileNoFollowLinux, creates_and_replaces_the_whole_content) {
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
TEST(WriteFileNoFollowLinux, never_writes_through_what_stands_at_the_path) {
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

TEST(WriteFileNoFollowLinux, a_folder_at_the_path_is_an_error) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    auto written = write_file_no_follow(dir / "folder", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EISDIR);
}

TEST(WriteFileNoFollowLinux, a_missing_folder_is_an_error) {
    TempFolder dir;
    auto written = write_file_no_follow(dir / "missing" / "command.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ENOENT);
}

TEST(WritePrivateFileLinux, the_file_is_readable_by_its_owner_alone_after_every_write) {
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    ASSERT_TRUE(write_private_file(path, "first"));
    EXPECT_EQ(mode_of(path), 0600);

    fs::permissions(path, fs::perms(0666));
    ASSERT_TRUE(write_private_file(path, "second"));
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(slurp(path), "second");
}

TEST(WritePrivateFileLinux, a_file_owned_by_another_user_is_replaced) {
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

TEST(RemoveFileLinux, removes_a_link_itself_and_reports_a_missing_file) {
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

// A folder the service keeps (root's, nobody else may create in it) with the files it provides: another user
// writes into them in place, and never a secret into one that others could read.
TEST(WriteFileNoFollowLinux, another_user_writes_into_the_files_the_service_provides) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as the service and as another user";
    }
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        mode_t mode;
        bool secret;
        bool written;
    };
    const Case cases[] = {
        {"request", 0622, false, true},
        {"configuration", 0622, true, true},
        {"configuration others may read", 0626, true, false},
        {"file the user may not write", 0644, false, false},
    };
    for (const auto& c : cases) {
        const auto path = dir / "file";
        put(path, "before");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const int code = as_user(nobody, [&] {
            auto written = c.secret ? write_private_file(path, "after") : write_file_no_follow(path, "after");
            return written ? true : written.error().text() == "owned by another user, cannot be replaced (os error 1)";
        });
        EXPECT_EQ(code, 0) << c.name;
        EXPECT_EQ(slurp(path), c.written ? "after" : "before") << c.name;
        EXPECT_EQ(stat_of(path).st_uid, 0u) << c.name;
        EXPECT_EQ(stat_of(path).st_mode & 07777, c.mode) << c.name;
        fs::remove(path);
    }
}

TEST(WriteFileNoFollowLinux, another_users_file_in_a_sticky_folder_is_refused_by_name) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to plant another user's file";
    }
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    put(dir / "tolmar.conf", "theirs");
    ASSERT_EQ(::chmod((dir / "tolmar.conf").c_str(), 0600), 0);
    ASSERT_EQ(::chown((dir / "tolmar.conf").c_str(), 0, 0), 0);
    EXPECT_EQ(as_user(nobody,
                      [&] {
                          auto written = write_private_file(dir / "tolmar.conf", "mine");
                          return !written && written.error().code == EPERM &&
                                 written.error().message == "owned by another user, cannot be replaced";
                      }),
              0);
    EXPECT_EQ(slurp(dir / "tolmar.conf"), "theirs");
}

// The desktop's side of the shared folder: used only when nobody else can replace it or what is put in it, and
// a request placed there never replaces another user's.
TEST(SharedFolderLinux, is_used_only_when_nobody_else_can_replace_what_is_in_it) {
    TempFolder dir;
    ASSERT_TRUE(prepare_shared_folder(dir / "mine" / "TolmarVPN"));
    EXPECT_TRUE(fs::is_directory(dir / "mine" / "TolmarVPN"));
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    EXPECT_EQ(prepare_shared_folder(dir / "open").error().code, EPERM);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 01777), 0);
    EXPECT_TRUE(prepare_shared_folder(dir / "open"));
    if (!is_root()) {
        return;
    }
    fs::create_directory(dir / "open" / "theirs");
    ASSERT_EQ(::chown((dir / "open" / "theirs").c_str(), nobody, nobody), 0);
    auto refused = prepare_shared_folder(dir / "open" / "theirs");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EPERM);

    // Root may replace anything, so the request is placed by another user, over a file of root's.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    put(dir / "open" / "command.json", "theirs");
    EXPECT_EQ(as_user(nobody,
                      [&] {
                          auto placed = place_file(dir / "open" / "command.json", "mine");
                          return !placed && is_another_users_entry(placed.error());
                      }),
              0);
    EXPECT_EQ(slurp(dir / "open" / "command.json"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator()), 2);
}

TEST(ServiceFolderLinux, made_with_its_parents_sticky_for_every_user) {
    TempFolder dir;
    const auto path = dir / "a" / "b" / "TolmarVPN";
    const mode_t mask = ::umask(077);
    auto folder = ServiceFolder::open(path);
    ::umask(mask);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->path(), path);
    EXPECT_TRUE(folder->is_at(path));
    EXPECT_EQ(stat_of(path).st_mode & 07777, 01777u);
    EXPECT_EQ(stat_of(path).st_uid, ::geteuid());
    // The users pass through the parents it made, whatever the umask.
    EXPECT_EQ(stat_of(dir / "a").st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(dir / "a" / "b").st_mode & 07777, 0755u);

    // An existing folder of ours gets the rights again, and its private folder is its alone.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    auto again = ServiceFolder::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 01777u);
    ASSERT_TRUE(again->open_private_folder("tunnel"));
    EXPECT_EQ(stat_of(path / "tunnel").st_mode & 07777, 0700u);
}

TEST(ServiceFolderLinux, provides_files_with_the_rights_the_users_get) {
    TempFolder dir;
    auto folder = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(folder);
    const auto in = [&](const char* name) { return dir / "TolmarVPN" / name; };
    ASSERT_TRUE(folder->provide_file("owner", SharedAccess::none));
    ASSERT_TRUE(folder->provide_file("result.json", SharedAccess::read_only));
    EXPECT_EQ(stat_of(in("owner")).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(in("result.json")).st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(in("result.json")), "");

    // A file of its own keeps its content.
    put(in("result.json"), "standing");
    ASSERT_EQ(::chmod(in("result.json").c_str(), 0666), 0);
    ASSERT_TRUE(folder->provide_file("result.json", SharedAccess::read_only));
    EXPECT_EQ(slurp(in("result.json")), "standing");
    EXPECT_EQ(stat_of(in("result.json")).st_mode & 07777, 0644u);
}

// Who wrote a file taken from the folder, from its owner; one that others may write to is nobody's, and what is
// no plain file is removed unread.
TEST(ServiceFolderLinux, takes_files_with_their_owner_and_removes_what_cannot_be_handed_over) {
    TempFolder dir;
    auto folder = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(folder);
    const auto data = dir / "TolmarVPN";
    put(dir / "target", "secret");
    put(data / "own", "mine");
    ASSERT_EQ(::chmod((data / "own").c_str(), 0600), 0);
    auto own = folder->take_file("own", 64);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(own->data, "mine");
    EXPECT_EQ(own->owner.id, std::to_string(::geteuid()));
    EXPECT_EQ(own->owner.privileged, ::geteuid() == 0);

    fs::create_symlink(dir / "target", data / "link");
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0666), 0);
    fs::create_hard_link(dir / "target", data / "hardlink");
    make_sparse(data / "huge", off_t(1) << 30);
    put(data / "shared", "anyone's");
    ASSERT_EQ(::chmod((data / "shared").c_str(), 0622), 0);
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"hardlink", EMLINK}, {"huge", EFBIG}, {"shared", EPERM}};
    for (const auto& c : cases) {
        auto taken = folder->take_file(c.name, 64 * 1024);
        ASSERT_FALSE(taken) << c.name;
        EXPECT_EQ(taken.error().code, c.code) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / c.name))) << c.name;
    }
    EXPECT_EQ(slurp(dir / "target"), "secret");
}

// Whatever else stands at a name is replaced, and nothing it points at or shares is touched.
TEST(ServiceFolderLinux, replaces_what_others_left_at_the_names) {
    TempFolder dir;
    put(dir / "target", "untouched");
    auto folder = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(folder);
    const auto data = dir / "TolmarVPN";
    fs::create_symlink(dir / "target", data / "link");
    fs::create_hard_link(dir / "target", data / "hardlink");
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0666), 0);
    fs::create_directories(data / "folder" / "inside");
    std::vector<std::string> names{"link", "hardlink", "fifo", "folder"};
    if (is_root()) {
        put(data / "theirs", "planted");
        ASSERT_EQ(::chown((data / "theirs").c_str(), nobody, nobody), 0);
        names.push_back("theirs");
    }
    for (const auto& name : names) {
        ASSERT_TRUE(folder->write_file(name, "answer", SharedAccess::read_only)) << name;
        const auto info = stat_of(data / name);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_nlink, 1u) << name;
        EXPECT_EQ(info.st_uid, ::geteuid()) << name;
        EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
        EXPECT_EQ(slurp(data / name), "answer") << name;
    }
    EXPECT_EQ(slurp(dir / "target"), "untouched");
    // A folder at a name is moved aside whole, not emptied.
    bool moved_folder_kept = false;
    for (const auto& entry : fs::directory_iterator(data)) {
        moved_folder_kept |=
            entry.path().filename().string().starts_with("folder.moved-") && fs::is_directory(entry.path() / "inside");
    }
    EXPECT_TRUE(moved_folder_kept);
}

TEST(ServiceFolderLinux, reads_and_checks_only_plain_regular_files_within_the_bound) {
    TempFolder dir;
    auto folder = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(folder);
    const auto data = dir / "TolmarVPN";
    put(dir / "target", "secret");
    fs::create_symlink(dir / "target", data / "link");
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0666), 0);
    fs::create_directory(data / "folder");
    fs::create_hard_link(dir / "target", data / "hardlink");
    make_sparse(data / "huge", off_t(1) << 30);
    put(data / "fine", "{}");

    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"link", ELOOP},      {"fifo", EINVAL}, {"folder", EISDIR},
                          {"hardlink", EMLINK}, {"huge", EFBIG},  {"missing", ENOENT}};
    for (const auto& c : cases) {
        auto read = folder->read_file(c.name, 64 * 1024);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.code) << c.name;
        auto checked = folder->check_file(c.name, 64 * 1024);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().code, c.code) << c.name;
    }
    EXPECT_EQ(folder->read_file("fine", 2), "{}");
    EXPECT_TRUE(folder->check_file("fine", 2));
    EXPECT_EQ(folder->check_file("fine", 1).error().code, EFBIG);
}

// What stands at the path when the service opens it: a link or a file is moved aside and the service has a
// fresh folder of its own; another user's folder is taken over with what is in it, which stays theirs.
TEST(ServiceFolderLinux, moves_aside_what_is_no_folder_and_takes_over_another_users) {
    TempFolder dir;
    put(dir / "elsewhere-file", "kept");
    fs::create_directory(dir / "elsewhere");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    std::vector<Case> cases{
        {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir / "elsewhere", p); }},
        {"a file", [&](const fs::path& p) { put(p, "file"); }},
    };
    for (const auto& c : cases) {
        const auto path = dir / "TolmarVPN";
        c.plant(path);
        auto folder = ServiceFolder::open(path);
        ASSERT_TRUE(folder) << c.name << ": " << folder.error().text();
        const auto info = stat_of(path);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_uid, ::geteuid()) << c.name;
        EXPECT_TRUE(fs::is_empty(path)) << c.name;
        std::size_t moved = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("TolmarVPN.moved-")) {
                ++moved;
                fs::remove_all(entry.path());
            }
        }
        EXPECT_EQ(moved, 1u) << c.name;
        fs::remove_all(path);
    }
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    if (!is_root()) {
        return;
    }
    const auto path = dir / "TolmarVPN";
    fs::create_directory(path);
    put(path / "tolmar.conf", "their key");
    ASSERT_EQ(::chown((path / "tolmar.conf").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((path / "tolmar.conf").c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();
    const auto info = stat_of(path);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    EXPECT_EQ(stat_of(path / "tolmar.conf").st_uid, nobody);
    EXPECT_EQ(slurp(path / "tolmar.conf"), "their key");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("TolmarVPN.moved-")) << entry.path();
    }
}

TEST(ServiceFolderLinux, refuses_a_place_another_user_could_change) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::function<fs::path()> prepare; // the folder's path
        bool needs_root;
    };
    const Case cases[] = {
        {"a parent all may write to",
         [&] {
             fs::create_directory(dir / "open");
             ::chmod((dir / "open").c_str(), 0777);
             return dir / "open" / "TolmarVPN";
         },
         false},
        {"a parent of another user's",
         [&] {
             fs::create_directory(dir / "theirs");
             EXPECT_EQ(::chown((dir / "theirs").c_str(), nobody, nobody), 0);
             return dir / "theirs" / "TolmarVPN";
         },
         true},
        {"a link of another user's on the way",
         [&] {
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", dir / "their-link");
             EXPECT_EQ(::lchown((dir / "their-link").c_str(), nobody, nobody), 0);
             return dir / "their-link" / "TolmarVPN";
         },
         true},
        {"a folder on the way that others may write to, under a link",
         [&] {
             fs::create_directory(dir / "open-target");
             ::chmod((dir / "open-target").c_str(), 0777);
             fs::create_directory_symlink(dir / "open-target", dir / "to-open");
             return dir / "to-open" / "TolmarVPN";
         },
         false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !is_root()) {
            continue;
        }
        auto folder = ServiceFolder::open(c.prepare());
        ASSERT_FALSE(folder) << c.name;
        EXPECT_EQ(folder.error().code, EPERM) << c.name;
    }
    // Nothing is made below a folder others could change.
    EXPECT_FALSE(ServiceFolder::open(dir / "open" / "missing" / "TolmarVPN"));
    EXPECT_FALSE(fs::exists(dir / "open" / "missing"));
    // A sticky folder that all may write to, like /tmp, is fine: nobody can rename what is not theirs there.
    fs::create_directory(dir / "sticky");
    ::chmod((dir / "sticky").c_str(), 01777);
    EXPECT_TRUE(ServiceFolder::open(dir / "sticky" / "TolmarVPN"));
}

// The folder that was opened is the one worked in, whatever takes its place at the path afterwards.
TEST(ServiceFolderLinux, stays_with_the_folder_it_opened) {
    TempFolder dir;
    const auto path = dir / "TolmarVPN";
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->write_file("result.json", "first", SharedAccess::read_only));
    fs::rename(path, dir / "renamed");
    fs::create_directory(dir / "decoy");
    put(dir / "decoy" / "command.json", "decoy");
    fs::create_directory_symlink(dir / "decoy", path);

    EXPECT_FALSE(folder->is_at(path));
    EXPECT_TRUE(folder->is_at(dir / "renamed"));
    ASSERT_TRUE(folder->write_file("result.json", "second", SharedAccess::read_only));
    EXPECT_EQ(slurp(dir / "renamed" / "result.json"), "second");
    EXPECT_FALSE(fs::exists(dir / "decoy" / "result.json"));
    EXPECT_FALSE(folder->read_file("command.json", 100));
}

} // namespace
} // namespace tolmar
