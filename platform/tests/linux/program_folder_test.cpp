// The program folder check on Linux with real modes and owners (the owner cases as root).
#include "platform/program_folder.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// The uid and gid used as "another user" in the owner cases and as the user that the switch test's
// child becomes.
constexpr uid_t nobody = 65534;

// Builds a stat record with only the type, the mode bits and the owner set, so
// only_the_machine_may_change can be judged with no file on disk; uid and gid default to root (0).
struct stat info_of(mode_t type_and_mode, uid_t uid = 0, gid_t gid = 0) {
    struct stat info {};
    info.st_mode = type_and_mode;
    info.st_uid = uid;
    info.st_gid = gid;
    return info;
}

TEST(ProgramFolderDecision, only_root_may_change_the_entry) {
    struct Case {
        const char* name;
        struct stat info;
        bool file;
        bool folder;
        bool folder_above;
    };
    // Each row gives the expected answer for the entry's three roles, and the type must match the
    // role: root's 0755 file passes only as a file, and root's 0755 folder passes only as a folder
    // or a folder above. A folder at 01777 is refused as the program's folder but accepted as a
    // folder above, because the sticky bit stops others renaming root's entries in it. A
    // group-writable entry passes only when its group is root's (gid 0). Links and FIFOs fail in
    // every role.
    const Case cases[] = {
        {"root's file 0755", info_of(S_IFREG | 0755), true, false, false},
        {"root's folder 0755", info_of(S_IFDIR | 0755), false, true, true},
        {"another user's file", info_of(S_IFREG | 0755, 1000), false, false, false},
        {"another user's folder", info_of(S_IFDIR | 0755, 1000), false, false, false},
        {"file others may write", info_of(S_IFREG | 0757), false, false, false},
        {"file a user's group may write", info_of(S_IFREG | 0775, 0, 1000), false, false, false},
        {"file root's group may write", info_of(S_IFREG | 0775), true, false, false},
        {"folder others may write", info_of(S_IFDIR | 0777), false, false, false},
        {"sticky folder others may write", info_of(S_IFDIR | 01777), false, false, true},
        {"sticky folder of a user's", info_of(S_IFDIR | 01777, 1000), false, false, false},
        {"folder a user's group may write", info_of(S_IFDIR | 0775, 0, 1000), false, false, false},
        {"link", info_of(S_IFLNK | 0777), false, false, false},
        {"FIFO", info_of(S_IFIFO | 0644), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(only_the_machine_may_change(c.info, ProgramEntry::file), c.file) << c.name;
        EXPECT_EQ(only_the_machine_may_change(c.info, ProgramEntry::folder), c.folder) << c.name;
        EXPECT_EQ(only_the_machine_may_change(c.info, ProgramEntry::folder_above), c.folder_above) << c.name;
    }
}

class ProgramFolder : public ::testing::Test {
protected:
    // Skips unless the effective uid is 0, then builds temp/above/app with two scripts, all root's
    // and 0755. The temp folder lies above the program's folder, so it is set to 0755 whatever
    // umask it was made with. The loop below calls SetUp again to rebuild the tree.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the entries must be root's, and some another user's";
        }
        fs::permissions(temp.path(), fs::perms(0755));
        fs::create_directories(app);
        fs::permissions(above, fs::perms(0755));
        fs::permissions(app, fs::perms(0755));
        make_program(app / "tolmar-helper");
        make_program(app / "wireguard");
    }

    // Creates a minimal shell script and makes it 0755 whatever the umask.
    static void make_program(const fs::path& path) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("#!/bin/sh\n", file);
        std::fclose(file);
        fs::permissions(path, fs::perms(0755));
    }

    static void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
    static void set_owner(const fs::path& path, uid_t uid, gid_t gid = 0) {
        // lchown changes the entry itself even when it is a symbolic link, not the file it points
        // to.
        ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    }

    // The expected refusal always names the program's folder first, then the entry at fault and
    // the reason, e.g. "<app> is not safe to run the service from: <above> can be changed by
    // others than root".
    std::string refusal(const fs::path& entry, const std::string& why) const {
        return app.string() + " is not safe to run the service from: " + entry.string() + " " + why;
    }

    // temp must stay declared before the paths: members are initialised in declaration order, and
    // above, app and program are built from temp's path.
    TempFolder temp;
    fs::path above = temp / "above";
    fs::path app = above / "app";
    fs::path program = app / "tolmar-helper";
};

TEST_F(ProgramFolder, a_folder_of_root_alone_is_accepted) {
    EXPECT_TRUE(check_program_folder(program).has_value()) << check_program_folder(program).error();
    // A sticky folder on the way, as /tmp is: others cannot rename root's folder in it.
    set_mode(above, 01777);
    EXPECT_TRUE(check_program_folder(program).has_value()) << check_program_folder(program).error();
    // Without a wireguard anywhere there is nothing more to check; with one in resources, it and its folder are.
    fs::remove(app / "wireguard");
    // With no wireguard beside the program and no resources folder, the remaining entries are all
    // root's, so the check passes.
    EXPECT_TRUE(check_program_folder(program).has_value());
    fs::create_directory(app / "resources");
    set_mode(app / "resources", 0755);
    make_program(app / "resources" / "wireguard");
    EXPECT_TRUE(check_program_folder(program).has_value()) << check_program_folder(program).error();
}

TEST_F(ProgramFolder, anything_another_user_may_change_is_refused_by_name) {
    const std::string others = "can be changed by others than root";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path entry;
        std::string why;
    };
    const fs::path resources = app / "resources";
    const Case cases[] = {
        {"the program's folder others may write", [&] { set_mode(app, 0777); }, app, others},
        {"the program's folder a user's group may write",
         [&] {
             // Root stays the owner, but the group becomes nobody's, so group write lets a user
             // other than root change the folder.
             set_owner(app, 0, nobody);
             set_mode(app, 0775);
         },
         app, others},
        {"the program's folder of another user's", [&] { set_owner(app, nobody); }, app, others},
        {"the program of another user's", [&] { set_owner(program, nobody); }, program, others},
        {"the program others may write", [&] { set_mode(program, 0757); }, program, others},
        {"wireguard others may write", [&] { set_mode(app / "wireguard", 0666); }, app / "wireguard", others},
        {"wireguard of another user's", [&] { set_owner(app / "wireguard", nobody); }, app / "wireguard", others},
        {"wireguard a link to root's program",
         [&] {
             fs::remove(app / "wireguard");
             fs::create_symlink(program, app / "wireguard");
         },
         app / "wireguard", "is a link"},
        {"a folder above others may write, without the sticky bit", [&] { set_mode(above, 0777); }, above, others},
        {"a folder above of another user's, who may rename the program's folder", [&] { set_owner(above, nobody); },
         above, others},
        {"the resources folder others may write, no wireguard beside",
         [&] {
             // With no wireguard beside the program, the resources folder is checked even though
             // it holds no wireguard.
             fs::remove(app / "wireguard");
             fs::create_directory(resources);
             set_mode(resources, 0777);
         },
         resources, others},
        {"wireguard in resources of another user's",
         [&] {
             fs::remove(app / "wireguard");
             fs::create_directory(resources);
             set_mode(resources, 0755);
             make_program(resources / "wireguard");
             set_owner(resources / "wireguard", nobody);
         },
         resources / "wireguard", others},
    };
    for (const auto& c : cases) {
        // Every case starts from root's folder of root's programs.
        fs::remove_all(above);
        SetUp();
        // Each make step changes exactly one entry from the fresh tree, so the refusal must name
        // that entry and no other.
        c.make();
        const auto checked = check_program_folder(program);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), refusal(c.entry, c.why)) << c.name;
    }
}

TEST_F(ProgramFolder, a_link_on_the_way_is_refused) {
    // The program is reached through temp/linked, a link to above; the refusal names the folder as
    // given (through the link) and then the link itself as the entry at fault.
    fs::create_directory_symlink(above, temp / "linked");
    const fs::path through = temp / "linked" / "app" / "tolmar-helper";
    const auto checked = check_program_folder(through);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), (temp / "linked" / "app").string() + " is not safe to run the service from: " +
                                   (temp / "linked").string() + " is a link");
}

#ifdef TOLMAR_TEST_HOOKS
TEST_F(ProgramFolder, the_test_switch_counts_the_users_own_entries_as_roots) {
    // A folder and programs of another user's, checked as that user, with and without the switch; the modes
    // still count.
    for (const auto& entry : {above, app, program, app / "wireguard"}) {
        set_owner(entry, nobody, nobody);
    }
    // Forks so that only the child drops to nobody. Its exit code reports the result: 0 for
    // accepted, 1 for refused, and 3 when the ids cannot be switched. The group is switched before
    // the user, since setresgid needs the root privilege that setresuid gives up.
    const auto checked_as_nobody = [&](bool with_switch) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (with_switch) {
                ::setenv(test_trust_own_user_variable, "1", 1);
            } else {
                ::unsetenv(test_trust_own_user_variable);
            }
            if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
                ::_exit(3);
            }
            ::_exit(check_program_folder(program) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that did not exit normally gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(checked_as_nobody(false), 1);
    EXPECT_EQ(checked_as_nobody(true), 0);
    // The switch only changes which owner counts, so a world-writable program folder is still
    // refused.
    set_mode(app, 0777);
    EXPECT_EQ(checked_as_nobody(true), 1);
}
#endif

} // namespace
} // namespace tolmar
