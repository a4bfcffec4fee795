/*
 * Tests that one identifier admits one running instance: the first acquire returns a guard, and a
 * later acquire for the same identifier hands its arguments and folder to that guard, which
 * collects them through accept_pending. They also check that the place is free again once the
 * guard ends, that a socket folder anyone can enter is refused, and that a folder name planted by
 * another user does not keep the program from starting or from being found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "shell/single_instance.h"

namespace tolmar::shell {
namespace {

// The process id and a random number keep the socket path apart from other test runs and from the
// other tests in this run.
std::string unique_identifier() {
    std::random_device random;
    return "test.tolmar.instance." + std::to_string(::getpid()) + "." + std::to_string(random());
}

TEST(SingleInstance, later_launch_hands_over_its_folder_and_arguments) {
    auto identifier = unique_identifier();
    auto first = SingleInstanceGuard::acquire(identifier, {{}, "/first"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);

    // A multibyte UTF-8 argument and an empty one must both come through unchanged.
    Handover second{{"--flag", "caf\xc3\xa9", ""}, "/some/folder"};
    std::vector<Handover> received;
    // The later launch runs on its own thread while this one polls accept_pending every 5 ms, for
    // at most 10 s, until the handover arrives.
    std::thread launcher([&] {
        auto result = SingleInstanceGuard::acquire(identifier, second);
        EXPECT_TRUE(result);
        EXPECT_FALSE(result && *result) << "the second launch must not become an instance";
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        received = (*first)->accept_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    launcher.join();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, second.args);
    EXPECT_EQ(received[0].cwd, second.cwd);
}

TEST(SingleInstance, ended_instance_leaves_the_place_free) {
    auto identifier = unique_identifier();
    {
        auto first = SingleInstanceGuard::acquire(identifier, {});
        ASSERT_TRUE(first && *first);
    }
    auto again = SingleInstanceGuard::acquire(identifier, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
}

TEST(SingleInstance, refuses_a_folder_others_can_enter) {
    auto identifier = unique_identifier();
    auto folder = SingleInstanceGuard::socket_path(identifier).parent_path();
    // mkdir's mode is narrowed by the umask, so chmod sets 0777 in full before acquire is expected
    // to refuse the folder.
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ::chmod(folder.c_str(), 0777);
    auto guard = SingleInstanceGuard::acquire(identifier, {});
    EXPECT_FALSE(guard);
    ::rmdir(folder.c_str());
}

// With XDG_RUNTIME_DIR unset the folder's name may be taken by another user first (in the shared /tmp); the
// program still starts, and later launches still find it.
TEST(SingleInstance, another_user_taking_the_folder_name_does_not_stop_the_program) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> runtime = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    struct Case {
        const char* name;
        const char* plant; // run by the other user, with $1 the folder's path
    };
    const Case cases[] = {
        {"a folder of theirs", "mkdir -m 0777 \"$1\""},
        {"a link of theirs", "ln -s /tmp \"$1\""},
    };
    for (const auto& c : cases) {
        const auto identifier = unique_identifier();
        const auto folder = SingleInstanceGuard::socket_path(identifier).parent_path();
        // The user nobody plants it (where it can: a runtime folder of root's is out of its reach).
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is dropped before the user, since after setuid the child could no longer
            // change its group. sh gets "sh" as $0 and the folder as $1. Its status is not looked
            // at, so the rest runs whether or not the plant succeeded.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                ::execl("/bin/sh", "sh", "-c", c.plant, "sh", folder.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // The first launch must still become the instance, whatever now sits under the folder's
        // name.
        auto first = SingleInstanceGuard::acquire(identifier, {{}, "/first"});
        ASSERT_TRUE(first) << c.name << ": " << first.error();
        ASSERT_TRUE(*first) << c.name;
        std::thread launcher([&] {
            auto second = SingleInstanceGuard::acquire(identifier, {{"again"}, "/second"});
            EXPECT_TRUE(second) << c.name;
            EXPECT_FALSE(second && *second) << c.name << ": the second launch must hand over";
        });
        std::vector<Handover> received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.empty() && std::chrono::steady_clock::now() < deadline) {
            received = (*first)->accept_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        launcher.join();
        ASSERT_EQ(received.size(), 1u) << c.name;
        EXPECT_EQ(received[0].cwd, "/second") << c.name;
        first->reset();

        // Clean-up ignores errors: remove takes away the planted folder or the link itself, then
        // every sibling whose name is the folder's name followed by a dot is removed with its
        // contents.
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);
        for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), ignored)) {
            if (entry.path().filename().string().starts_with(folder.filename().string() + ".")) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
        }
        std::filesystem::remove_all(folder, ignored);
    }
    // The saved value goes back so later tests see the environment they started with; a variable
    // that was unset stays unset.
    if (runtime) {
        ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    }
}

} // namespace
} // namespace tolmar::shell
