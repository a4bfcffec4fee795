// What the worker's tests share: a helper folder with a fake wireguard in it (or not), a data folder with this
// user's own folder in it, and the worker settings for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "platform/files.h"
#include "platform/service_folder.h"
#include "platform/system.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"
#include "platform/tests/support/wait_for.h"

namespace tolmar::test {

// The fake wireguard (fixtures/fake_wireguard.cpp), which the build puts beside the test program.
inline std::filesystem::path fake_wireguard() {
    return current_exe_path().value_or("").parent_path() / executable_name("tolmar_helper_fake_wireguard");
}

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

class WorkerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        helper_dir = temp.path() / "helper";
        data_dir = temp.path() / "data" / "TolmarVPN";
        std::filesystem::create_directories(helper_dir);
        settings.program_path = [this] {
            return std::optional<std::filesystem::path>(helper_dir / executable_name("tolmar-helper"));
        };
        settings.data_dir = [this] { return data_dir; };
        settings.turn_pause = std::chrono::milliseconds(5);
        settings.sleep = [this](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
            ++turns;
        };
    }

    void TearDown() override { stop_worker(); }

    std::filesystem::path place_wireguard(const std::filesystem::path& folder) {
        const auto path = folder / executable_name("wireguard");
        copy_program(fake_wireguard(), path);
        wireguard = path;
        return path;
    }

    // The fake's own files sit beside it, named after it.
    std::filesystem::path beside(std::string_view suffix) const {
        return path_from_utf8(path_display_text(wireguard) + std::string(suffix));
    }

    void answer(int exit_code, std::string_view error_bytes = {}, int delay_ms = 0) {
        write_file(beside(".answer"), "exit=" + std::to_string(exit_code) + "\nstderr_hex=" + hex(error_bytes) +
                                          "\ndelay_ms=" + std::to_string(delay_ms) + "\n");
    }

    std::string runs() const { return read_file(beside(".log")).value_or(""); }
    std::size_t run_count() const {
        const std::string log = runs();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    void start_worker() {
        stop = std::make_shared<std::atomic<bool>>(false);
        worker = std::async(std::launch::async, [this] { command_worker(stop, settings); });
    }

    // Waits until the worker has finished `count` more turns.
    void let_turns_pass(int count) {
        const int target = turns.load() + count;
        ASSERT_TRUE(wait_for([&] { return turns.load() >= target; }));
    }

    void stop_worker() {
        if (worker.valid()) {
            stop->store(true);
            worker.wait();
        }
    }

    // The data folder as the worker opens it, opened once per test for the calls of carry_out.
    const ServiceFolder& folder() {
        if (!folder_) {
            auto opened = ServiceFolder::open(data_dir);
            EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
            if (opened) {
                folder_ = std::move(*opened);
            }
        }
        return *folder_;
    }

    // This process's user's own folder in the data folder, made as the desktop program makes it.
    std::filesystem::path user_dir() const { return data_dir / path_from_utf8(current_user_id()); }
    void make_user_dir() {
        std::filesystem::create_directories(data_dir);
        auto made = prepare_own_folder(user_dir());
        ASSERT_TRUE(made) << made.error().text();
    }
    // That folder as the worker opens it for a request of its user's.
    ServiceFolder user_folder() {
        make_user_dir();
        auto claimed = folder().claim_user_folder(current_user_id());
        EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().text());
        return std::move(*claimed);
    }

    // This process's user as the data folder tells it: the owner of a file it writes there.
    const FileOwner& me() {
        if (!me_) {
            make_user_dir();
            write_file(user_dir() / ".me", "");
            me_ = owner_of_file(user_dir() / ".me").value_or(FileOwner{});
            std::filesystem::remove(user_dir() / ".me");
        }
        return *me_;
    }
    // One request of this user's carried out as the worker carries it out.
    HelperResult carry(const std::string& action, std::uint64_t nonce) {
        return carry_out(HelperCommand{action, nonce}, me(), settings, folder(), user_folder());
    }

    // The answer in the user's result.json; none while there is none.
    std::optional<std::string> result() const {
        auto text = read_file(user_dir() / "result.json");
        return text && !text->empty() ? text : std::nullopt;
    }
    // A request written in place into the user's folder, as the desktop program writes it.
    void command(const std::string& text) {
        make_user_dir();
        auto written = write_private_file(user_dir() / "command.json", text);
        ASSERT_TRUE(written) << written.error().text();
    }
    // The configuration of the next "up", in the user's folder.
    void config(std::string_view text = "[Interface]\n") {
        make_user_dir();
        auto written = write_private_file(user_dir() / "tolmar.conf", text);
        ASSERT_TRUE(written) << written.error().text();
    }
    // Where the worker hands wireguard its copy of the configuration, and the record of whose it is.
    std::filesystem::path config_copy() const { return data_dir / private_folder_name / "tolmar.conf"; }
    std::filesystem::path owner_record() const { return data_dir / private_folder_name / "owner"; }

    // Puts the whole request in place at once, so the worker can never read a part of it: written beside the
    // data folder, then renamed over command.json (again while the worker holds the old one open).
    void command_at_once(const std::string& text) {
        make_user_dir();
        const auto part = temp.path() / "command.json.part";
        write_file(part, text);
        std::error_code error;
        ASSERT_TRUE(wait_for([&] {
            std::filesystem::rename(part, user_dir() / "command.json", error);
            return !error;
        })) << error.message();
    }

    TempFolder temp;
    std::filesystem::path helper_dir;
    std::filesystem::path data_dir;
    std::filesystem::path wireguard;
    WorkerSettings settings;
    std::atomic<int> turns{0};
    StopFlag stop;
    std::future<void> worker;
    std::optional<ServiceFolder> folder_;
    std::optional<FileOwner> me_;
};

} // namespace tolmar::test
