// The file functions' Linux-only cases: symbolic links, FIFOs, hard links, sparse files, modes, owners, other
// users (as root), errno codes.
#include "platform/files.h"
#include "platform/service_folder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// Another user at work beside a test: runs `step` over and over in a child process with the rights of `uid`
// (as as_user does) until it is stopped, at the latest when it goes.
class Churn {
public:
    Churn(uid_t uid, const std::function<void()>& step) : child_(::fork()) {
        if (child_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(2);
            }
            for (;;) {
                step();
            }
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    ~Churn() { stop(); }

    bool started() const { return child_ > 0; }

    void stop() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            child_ = -1;
        }
    }

private:
    pid_t child_;
};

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

// The user `daemon`, which Debian always has too: the user whose folder another user (nobody) gets in the way of.
constexpr uid_t user = 1;
const std::string user_id = std::to_string(user);

// Sets an access list on `path` (both the list of the folder itself and the default one its new entries get)
// that gives the user `uid` every right.
bool grant_by_access_list(const fs::path& path, uid_t uid) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t no_id = 0xffffffff;
    const Entry entries[] = {{0x01, 7, no_id}, {0x02, 7, uid}, {0x04, 5, no_id}, {0x10, 7, no_id}, {0x20, 5, no_id}};
    std::string list(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(list.data(), &version, sizeof version);
    list.append(reinterpret_cast<const char*>(entries), sizeof entries);
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::setxattr(path.c_str(), name, list.data(), list.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

bool has_access_list(const fs::path& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
           ::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

// Whether `uid` may make a file in the folder `path`.
bool may_create_in(uid_t uid, const fs::path& path) {
    return as_user(uid, [&] {
               const int fd = ::open((path / "planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               if (fd >= 0) {
                   ::close(fd);
               }
               return fd >= 0;
           }) == 0;
}

bool may_read(uid_t uid, const fs::path& path) {
    return as_user(uid, [&] {
               const int fd = ::open(path.c_str(), O_RDONLY);
               if (fd >= 0) {
                   ::close(fd);
               }
               return fd >= 0;
           }) == 0;
}

std::vector<std::string> sorted_entries(const ServiceFolder& folder) {
    auto names = folder.entries();
    EXPECT_TRUE(names) << names.error().text();
    std::vector<std::string> out = names.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
}

// The helper's data folder as the service (root) has it, in a folder every user may pass through.
struct DataFolder {
    TempFolder dir;
    fs::path path = dir / "TolmarVPN";
    std::optional<ServiceFolder> folder;

    DataFolder() {
        EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        auto opened = ServiceFolder::open(path);
        EXPECT_TRUE(opened) << opened.error().text();
        if (opened) {
            folder.emplace(std::move(*opened));
        }
    }
};

TEST(UserIdNameLinux, only_a_uid_in_decimal_names_a_user_folder) {
    for (const char* name : {"0", "1", "1000", "65534", "4294967294"}) {
        EXPECT_TRUE(is_user_id_name(name)) << name;
    }
    for (const char* name : {"", "4294967295", "10000000000", "01", "00", "+1", "-1", " 1", "1 ", "1a", "0x10",
                             "S-1-5-18", "tunnel", "1000.moved-ab"}) {
        EXPECT_FALSE(is_user_id_name(name)) << name;
    }
}

TEST(UserFolderLinux, lists_its_entries_and_claims_nothing_but_a_user_name_that_stands) {
    DataFolder data;
    ASSERT_TRUE(data.folder);
    EXPECT_EQ(sorted_entries(*data.folder), std::vector<std::string>{});
    fs::create_directory(data.path / "tunnel");
    put(data.path / "file", "");
    EXPECT_EQ(sorted_entries(*data.folder), (std::vector<std::string>{"file", "tunnel"}));

    for (const char* name : {"tunnel", "01", ""}) {
        auto claimed = data.folder->claim_user_folder(name);
        ASSERT_FALSE(claimed) << name;
        EXPECT_EQ(claimed.error().code, EINVAL) << name;
    }
    auto missing = data.folder->claim_user_folder("4242");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data.path / "4242")));
}

// Whatever another user put at a user's name becomes that user's folder alone: a folder in place, with what is in
// it, anything else replaced by a new folder; the user's own folder keeps only its owner's rights. Answers written
// there are the service's, for that user alone to read.
TEST(UserFolderLinux, the_service_claims_what_stands_at_a_users_name_for_that_user) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as the service and as two other users";
    }
    struct Case {
        const char* name;
        std::function<bool(const fs::path& at, const fs::path& elsewhere)> plant;
        bool in_place; // the folder that stood there is kept
    };
    const auto folder_of = [](uid_t uid, mode_t mode) {
        return [uid, mode](const fs::path& at, const fs::path&) {
            return as_user(uid, [&] { return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), mode) == 0; }) == 0;
        };
    };
    const Case cases[] = {
        {"another user's folder open to all", folder_of(nobody, 0777), true},
        {"another user's folder with an access list for them",
         [](const fs::path& at, const fs::path&) {
             return as_user(nobody, [&] {
                        // A file system without access lists: the case is another user's folder all the same.
                        return ::mkdir(at.c_str(), 0700) == 0 &&
                               (grant_by_access_list(at, nobody) || errno == EOPNOTSUPP);
                    }) == 0;
         },
         true},
        {"another user's file",
         [](const fs::path& at, const fs::path&) {
             return as_user(nobody, [&] {
                        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                        return fd >= 0 && ::close(fd) == 0;
                    }) == 0;
         },
         false},
        {"another user's link to their folder",
         [](const fs::path& at, const fs::path& elsewhere) {
             return ::mkdir(elsewhere.c_str(), 0777) == 0 && ::chown(elsewhere.c_str(), nobody, nobody) == 0 &&
                    ::chmod(elsewhere.c_str(), 0777) == 0 &&
                    as_user(nobody, [&] { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; }) == 0;
         },
         false},
        {"another user's FIFO",
         [](const fs::path& at, const fs::path&) {
             return as_user(nobody, [&] { return ::mkfifo(at.c_str(), 0666) == 0; }) == 0;
         },
         false},
        {"the user's folder open to all", folder_of(user, 0777), true},
        {"the user's own folder", folder_of(user, 0700), true},
    };
    for (const auto& c : cases) {
        DataFolder data;
        ASSERT_TRUE(data.folder);
        const fs::path at = data.path / user_id;
        const fs::path elsewhere = data.dir / "elsewhere";
        ASSERT_TRUE(c.plant(at, elsewhere)) << c.name;
        if (c.in_place && stat_of(at).st_uid == nobody) {
            ASSERT_TRUE(as_user(nobody,
                                [&] {
                                    const int fd =
                                        ::open((at / "command.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                                    return fd >= 0 && ::close(fd) == 0;
                                }) == 0)
                << c.name;
        }
        const ino_t before = stat_of(at).st_ino;

        auto claimed = data.folder->claim_user_folder(user_id);
        ASSERT_TRUE(claimed) << c.name << ": " << claimed.error().text();
        EXPECT_EQ(claimed->path(), at) << c.name;
        EXPECT_TRUE(claimed->is_at(at)) << c.name;
        const auto info = stat_of(at);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_uid, user) << c.name;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name;
        EXPECT_FALSE(has_access_list(at)) << c.name;
        EXPECT_EQ(info.st_ino == before, c.in_place) << c.name;
        // Nothing staged or moved aside stays beside it; what another user left inside stays theirs.
        EXPECT_EQ(sorted_entries(*data.folder), std::vector<std::string>{user_id}) << c.name;
        if (fs::exists(at / "command.json")) {
            EXPECT_EQ(stat_of(at / "command.json").st_uid, nobody) << c.name;
        }
        EXPECT_FALSE(may_create_in(nobody, at)) << c.name;
        EXPECT_TRUE(may_create_in(user, at)) << c.name;
        if (fs::exists(fs::symlink_status(elsewhere))) {
            EXPECT_EQ(stat_of(elsewhere).st_uid, nobody) << c.name;
            EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0777u) << c.name;
            EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        }

        ASSERT_TRUE(claimed->write_file("result.json", "answer", SharedAccess::read_only)) << c.name;
        const auto answer = stat_of(at / "result.json");
        EXPECT_EQ(answer.st_uid, 0u) << c.name;
        EXPECT_EQ(answer.st_mode & 07777, 0644u) << c.name;
        EXPECT_TRUE(may_read(user, at / "result.json")) << c.name;
        EXPECT_FALSE(may_read(nobody, at / "result.json")) << c.name;

        // Claimed again, it is used as it stands.
        auto again = data.folder->claim_user_folder(user_id);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(stat_of(at).st_ino, info.st_ino) << c.name;
    }
}

// Another user who keeps putting folders, files and links at a user's name and taking them away again, renaming
// their folder off while it is being claimed: the claim gives the user's folder at the name or nothing, and once it
// has given it, that user's folder stays there.
TEST(UserFolderLinux, a_claim_raced_by_another_user_ends_with_the_users_folder_at_the_name) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as the service and as another user";
    }
    DataFolder data;
    ASSERT_TRUE(data.folder);
    const fs::path at = data.path / user_id;
    const fs::path off = data.path / "off";
    Churn churn(nobody, [&] {
        if (::mkdir(at.c_str(), 0777) == 0) {
            (void)::rename(at.c_str(), off.c_str());
            (void)::rmdir(off.c_str());
        }
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::close(fd);
            (void)::unlink(at.c_str());
        }
        if (::symlink("/tmp", at.c_str()) == 0) {
            (void)::unlink(at.c_str());
        }
    });
    ASSERT_TRUE(churn.started());
    std::optional<ServiceFolder> claimed;
    std::string unexpected;
    // Bounded by time, not by rounds: on a loaded machine the other user's process may not run at all for a
    // while, and a claim of nothing at the name ends at once.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!claimed && unexpected.empty() && std::chrono::steady_clock::now() < give_up) {
        auto attempt = data.folder->claim_user_folder(user_id);
        if (attempt) {
            claimed.emplace(std::move(*attempt));
        } else if (attempt.error().code != ENOENT && attempt.error().code != EEXIST) {
            unexpected = attempt.error().text();
        }
    }
    churn.stop();
    EXPECT_EQ(unexpected, "");
    ASSERT_TRUE(claimed) << "never claimed";
    EXPECT_TRUE(claimed->is_at(at));
    const auto info = stat_of(at);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(may_create_in(nobody, at));
}

// What the service reads from a user folder counts only when that user wrote it and nobody else could have;
// anything else at the name is cleared, and nothing it points at or shares is touched.
TEST(UserFolderLinux, reads_only_what_its_user_wrote_and_clears_everything_else) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as the service and plant other users' files";
    }
    DataFolder data;
    ASSERT_TRUE(data.folder);
    const fs::path at = data.path / user_id;
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(::chown(at.c_str(), user, user), 0);
    auto folder = data.folder->claim_user_folder(user_id);
    ASSERT_TRUE(folder) << folder.error().text();
    put(data.dir / "target", "kept");

    const auto file_of = [&](uid_t uid, mode_t mode, std::string text = "x") {
        return [=](const fs::path& path) {
            put(path, text);
            return ::chown(path.c_str(), uid, uid) == 0 && ::chmod(path.c_str(), mode) == 0;
        };
    };
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> plant;
        int code;
        const char* message; // none: the system's text for the code
    };
    const Case cases[] = {
        {"another user's file", file_of(nobody, 0600), EPERM, "written by another user"},
        {"root's file", file_of(0, 0600), EPERM, "written by another user"},
        {"the user's file all may write", file_of(user, 0666), EPERM, "writable by others than its owner"},
        {"the user's file its group may write", file_of(user, 0620), EPERM, "writable by others than its owner"},
        {"the user's file past the bound", file_of(user, 0600, std::string(65, 'x')), EFBIG, nullptr},
        {"a link", [&](const fs::path& p) { return ::symlink((data.dir / "target").c_str(), p.c_str()) == 0; }, ELOOP,
         nullptr},
        {"a FIFO",
         [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0 && ::chown(p.c_str(), user, user) == 0; },
         EINVAL, nullptr},
        {"a second name",
         [&](const fs::path& p) {
             return ::link((data.dir / "target").c_str(), p.c_str()) == 0 && ::chown(p.c_str(), user, user) == 0;
         },
         EMLINK, nullptr},
        {"a folder",
         [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), user, user) == 0; }, EISDIR,
         nullptr},
    };
    for (const auto& c : cases) {
        const fs::path path = at / "command.json";
        ASSERT_TRUE(c.plant(path)) << c.name;
        auto read = folder->read_owned("command.json", 64, user_id);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.code) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(read.error().message, c.message) << c.name;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    }
    EXPECT_EQ(slurp(data.dir / "target"), "kept");
    EXPECT_EQ(stat_of(data.dir / "target").st_nlink, 1u);
    EXPECT_EQ(sorted_entries(*folder).size(), 1u) << "the folder, moved aside whole";

    auto missing = folder->read_owned("command.json", 64, user_id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // The user's own file is read with its owner, and stays.
    ASSERT_TRUE(file_of(user, 0600, R"(["up",5])")(at / "command.json"));
    auto own = folder->read_owned("command.json", 64, user_id);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(own->data, R"(["up",5])");
    EXPECT_EQ(own->owner, (FileOwner{user_id, false}));
    EXPECT_EQ(slurp(at / "command.json"), R"(["up",5])");
    // Root's own file counts for root.
    ASSERT_TRUE(file_of(0, 0644, "root's")(at / "tolmar.conf"));
    auto roots = folder->read_owned("tolmar.conf", 64, "0");
    ASSERT_TRUE(roots) << roots.error().text();
    EXPECT_EQ(roots->owner, (FileOwner{"0", true}));
}

TEST(OwnerOfFileLinux, tells_the_owner_of_a_plain_file_only_its_owner_may_write) {
    TempFolder dir;
    put(dir / "own", "x");
    ASSERT_EQ(::chmod((dir / "own").c_str(), 0644), 0);
    auto own = owner_of_file(dir / "own");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(*own, (FileOwner{std::to_string(::geteuid()), is_root()}));
    if (is_root()) {
        ASSERT_EQ(::chown((dir / "own").c_str(), nobody, nobody), 0);
        EXPECT_EQ(owner_of_file(dir / "own"), (FileOwner{"65534", false}));
    }

    put(dir / "target", "x");
    fs::create_symlink(dir / "own", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_hard_link(dir / "target", dir / "hardlink");
    fs::create_directory(dir / "folder");
    put(dir / "shared", "x");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 0664), 0);
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"link", ELOOP},    {"fifo", EINVAL},  {"hardlink", EMLINK},
                          {"folder", EISDIR}, {"shared", EPERM}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        auto owner = owner_of_file(dir / c.name); // a FIFO without a writer must not block here
        ASSERT_FALSE(owner) << c.name;
        EXPECT_EQ(owner.error().code, c.code) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 7) << "nothing removed";
}

TEST(OwnFolderLinux, is_made_and_kept_for_its_user_alone) {
    TempFolder dir;
    const fs::path path = dir / "share" / "TolmarVPN";
    const mode_t mask = ::umask(0);
    auto made = prepare_own_folder(path);
    ::umask(mask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(path).st_uid, ::geteuid());

    // Rights others were given go again.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    const bool listed = grant_by_access_list(path, nobody);
    ASSERT_TRUE(prepare_own_folder(path));
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0700u);
    if (listed) {
        EXPECT_FALSE(has_access_list(path));
    }

    // No link, no file: refused, and left as they are.
    fs::create_directory_symlink(path, dir / "link");
    put(dir / "file", "x");
    for (const char* name : {"link", "file"}) {
        auto refused = prepare_own_folder(dir / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_FALSE(is_another_users_entry(refused.error())) << name;
    }
    EXPECT_TRUE(is_link(dir / "link"));
    EXPECT_EQ(slurp(dir / "file"), "x");

    // Not under a folder others could change.
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    auto unsafe = prepare_own_folder(dir / "open" / "TolmarVPN");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message, "another user could replace " + (dir / "open").string());
    EXPECT_FALSE(fs::exists(dir / "open" / "TolmarVPN"));
}

// In the helper's data folder, another user's entry at a user's name, or another user's folder in the data
// folder's place, is a refusal the desktop program waits out: the service claims it, then the folder is the user's.
TEST(OwnFolderLinux, another_users_entry_is_refused_until_the_service_claims_it) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as the service and as two other users";
    }
    const std::function<bool(const fs::path&)> plants[] = {
        [](const fs::path& at) { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; },
        [](const fs::path& at) {
            const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::close(fd) == 0;
        },
        [](const fs::path& at) { return ::symlink("/tmp", at.c_str()) == 0; },
    };
    for (const auto& plant : plants) {
        DataFolder data;
        ASSERT_TRUE(data.folder);
        const fs::path at = data.path / user_id;
        ASSERT_EQ(as_user(nobody, [&] { return plant(at); }), 0);
        EXPECT_EQ(as_user(user,
                          [&] {
                              auto prepared = prepare_own_folder(at);
                              return !prepared && is_another_users_entry(prepared.error());
                          }),
                  0);
        ASSERT_TRUE(data.folder->claim_user_folder(user_id));
        EXPECT_EQ(as_user(user, [&] { return bool(prepare_own_folder(at)); }), 0);
        EXPECT_EQ(as_user(user, [&] { return bool(write_private_file(at / "command.json", R"(["up",5])")); }), 0);
        EXPECT_EQ(stat_of(at / "command.json").st_mode & 07777, 0600u);
        auto read = data.folder->claim_user_folder(user_id)->read_owned("command.json", 64, user_id);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->data, R"(["up",5])");
    }

    // Another user's folder where the data folder goes.
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(as_user(nobody, [&] { return ::mkdir((dir / "TolmarVPN").c_str(), 0777) == 0; }), 0);
    EXPECT_EQ(as_user(user,
                      [&] {
                          auto prepared = prepare_own_folder(dir / "TolmarVPN" / user_id);
                          return !prepared && is_another_users_entry(prepared.error()) &&
                                 prepared.error().message ==
                                     "another user could replace " + (dir / "TolmarVPN").string();
                      }),
              0);
}

// Another user's file in a sticky folder that goes again between the refused removal (or rename over it) and the
// look at whose it is: the name is free then, and the write is tried again, never failed with the bare refusal.
TEST(WriteFileNoFollowLinux, a_file_that_goes_while_its_removal_is_refused_is_tried_again) {
    if (!is_root()) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const fs::path path = dir / "tolmar.conf";
    // Another user puts a file at the name and removes it again, over and over, until it is ended.
    Churn churn(nobody, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    });
    ASSERT_TRUE(churn.started());
    // Written in place, and placed by a rename over the name (whose window is met far more often). The rounds
    // are enough to meet the window many times over.
    struct Writer {
        std::function<tl::expected<void, OsError>()> write;
        int rounds;
    };
    const Writer writers[] = {
        {[&] { return write_private_file(path, "mine"); }, 100000},
        {[&] { return place_file(path, "mine"); }, 20000},
    };
    int codes[2] = {};
    for (int i = 0; i < 2; ++i) {
        codes[i] = as_user(user, [&] {
            for (int round = 0; round < writers[i].rounds; ++round) {
                auto written = writers[i].write();
                if (written) {
                    ::unlink(path.c_str()); // the name free for the other user again
                } else if (written.error().code == EPERM && !is_another_users_entry(written.error())) {
                    return false;
                }
            }
            return true;
        });
    }
    churn.stop();
    EXPECT_EQ(codes[0], 0) << "write_private_file: a bare refusal of the removal";
    EXPECT_EQ(codes[1], 0) << "place_file: a bare refusal of the rename";
}

} // namespace
} // namespace tolmar
