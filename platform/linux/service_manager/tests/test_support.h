// Small helpers of the service manager's and the helper's tests: a temporary folder per test, waits on a
// condition, whole-file I/O, and a services folder of their own that leaves no service running behind it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/service_control.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/wait_for.h"

namespace tolmar::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tolmar-helper-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = fs::path(pattern);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The service manager starts only programs that no other user could replace, and a build tree may belong to
// another user than the one who runs the tests (a checkout made by one user, tested as root). So tests run
// copies of the built programs, staged once per test process in a private temporary folder: `built` is a
// program, staged with everything in its folder, or a folder. Returns the copy's path.
inline std::string staged(const fs::path& built) {
    struct Stage {
        fs::path root;
        std::vector<std::pair<fs::path, fs::path>> copies;
        Stage() {
            std::string pattern = (fs::temp_directory_path() / "tolmar-staged-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::abort();
            }
            root = pattern;
            fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }
        ~Stage() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    };
    static Stage stage;
    const bool is_folder = fs::is_directory(built);
    const fs::path folder = is_folder ? built : built.parent_path();
    for (const auto& [from, to] : stage.copies) {
        if (from == folder) {
            return (is_folder ? to : to / built.filename()).string();
        }
    }
    const fs::path to = stage.root / std::to_string(stage.copies.size());
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            copy_program(entry.path(), to / entry.path().filename());
        }
    }
    stage.copies.emplace_back(folder, to);
    return (is_folder ? to : to / built.filename()).string();
}

#ifdef BUILT_STAND_INS_DIR
// The stand-in sc, powershell and wireguard programs.
inline const std::string& stand_ins_dir() {
    static const std::string path = staged(BUILT_STAND_INS_DIR);
    return path;
}
#endif
#ifdef BUILT_HELPER_EXE
// tolmar-helper, with the wireguard stand-in beside it.
inline const std::string& helper_exe() {
    static const std::string path = staged(BUILT_HELPER_EXE);
    return path;
}
#endif

// Points the service manager (of this process and of the programs it starts) at `root` for the life of the
// object; on destruction stops and removes every service registered there.
class ServiceRoot {
public:
    explicit ServiceRoot(fs::path root) : root_(std::move(root)) {
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        ::setenv("TOLMAR_SERVICE_ROOT", root_.c_str(), 1);
    }
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;
    ~ServiceRoot() { remove_all_services(); }

    const fs::path& path() const { return root_; }

    // The pid in a service's last status report; 0 when there is none.
    long reported_pid(const std::string& folder) const {
        auto text = read_file(root_ / folder / "status");
        if (!text) {
            return 0;
        }
        try {
            return nlohmann::json::parse(*text).at("pid").get<long>();
        } catch (const std::exception&) {
            return 0;
        }
    }

    void remove_all_services() {
        std::error_code ec;
        if (!fs::is_directory(root_, ec)) {
            return;
        }
        std::vector<std::pair<std::string, long>> services;
        for (const auto& entry : fs::directory_iterator(root_, ec)) {
            if (!entry.is_directory()) {
                continue;
            }
            auto config = read_file(entry.path() / "config");
            if (!config) {
                continue;
            }
            try {
                services.emplace_back(nlohmann::json::parse(*config).at("name").get<std::string>(),
                                      reported_pid(entry.path().filename().string()));
            } catch (const std::exception&) {
            }
        }
        auto manager = open_sc_manager(sc_manager_connect);
        if (!manager) {
            return;
        }
        // Plain names rather than a structured binding: the lambdas below capture them.
        for (const auto& entry : services) {
            const std::string& name = entry.first;
            const long pid = entry.second;
            auto service = open_service(*manager, name, service_stop | service_delete | service_query_status);
            if (!service) {
                continue;
            }
            (void)delete_service(*service);
            // A service that is still starting cannot take the stop yet: ask until it goes.
            const bool gone = wait_for(
                [&] {
                    (void)control_service(*service, service_control_stop);
                    auto again = open_service(*manager, name, service_query_status);
                    return !again && again.error().code == error_service_does_not_exist;
                },
                10s);
            if (!gone && pid > 0) {
                // A service of this test that did not stop: ended by its pid, and waited for.
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                wait_for([&] {
                    auto status = query_service_status(*service);
                    return !status || status->current_state == service_stopped;
                });
            }
        }
    }

private:
    fs::path root_;
};

} // namespace tolmar::test
