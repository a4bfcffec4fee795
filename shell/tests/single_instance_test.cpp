#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "shell/single_instance.h"

namespace tolmar::shell {
namespace {

std::string unique_identifier() {
    std::random_device random;
    return "test.tolmar.instance." + std::to_string(::getpid()) + "." + std::to_string(random());
}

TEST(SingleInstance, later_launch_hands_over_its_folder_and_arguments) {
    auto identifier = unique_identifier();
    auto first = SingleInstanceGuard::acquire(identifier, {{}, "/first"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);

    Handover second{{"--flag", "caf\xc3\xa9", ""}, "/some/folder"};
    std::vector<Handover> received;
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
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ::chmod(folder.c_str(), 0777);
    auto guard = SingleInstanceGuard::acquire(identifier, {});
    EXPECT_FALSE(guard);
    ::rmdir(folder.c_str());
}

} // namespace
} // namespace tolmar::shell
