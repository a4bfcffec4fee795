// What one local user can do to another through the helper service: the helper installed as root the way the
// scripts install it (under a services folder of the test's own), two local users made for the test (an
// attacker and a desktop user), the desktop program's own tunnel layer running as those users against it, and
// the attacker's moves made with the tools any user has. Needs root; skipped otherwise. Every move of the
// attacker that runs beside the desktop user's is a shell loop with a bound of its own, and every wait here has
// a deadline.
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/tests/tunnel_request.h"
#include "platform/linux/service_manager/tests/test_support.h"
#include "platform/process.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::config_text;
using test::read_file;
using test::wait_for;

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

ProcessOutput run(const fs::path& program, const std::vector<std::string>& args) {
    auto output = run_process(program, args);
    return output.value_or(ProcessOutput{-2, "", output ? "" : output.error().text()});
}

// A user with a name of this run's own, deleted again when the object goes.
class MadeUser {
public:
    explicit MadeUser(const std::string& role) {
        std::random_device random;
        const std::string name =
            "tolmar-" + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 100000);
        if (run("useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name})
                .exit_code != 0) {
            return;
        }
        created_ = name;
        if (const passwd* entry = ::getpwnam(name.c_str())) {
            user_ = LocalUser{name, entry->pw_uid, entry->pw_gid};
        }
    }
    MadeUser(const MadeUser&) = delete;
    MadeUser& operator=(const MadeUser&) = delete;
    ~MadeUser() {
        if (created_ && run("userdel", {*created_}).exit_code != 0) {
            (void)run("userdel", {"--force", *created_});
        }
    }
    const std::optional<LocalUser>& user() const { return user_; }

private:
    std::optional<std::string> created_;
    std::optional<LocalUser> user_;
};

class LocalAttack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            return;
        }
        attacker_account = new MadeUser("atk");
        desktop_account = new MadeUser("dsk");
    }
    static void TearDownTestSuite() {
        delete attacker_account;
        delete desktop_account;
        attacker_account = desktop_account = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make users and install the helper service";
        }
        ASSERT_TRUE(attacker_account->user() && desktop_account->user()) << "useradd failed";
        attacker = *attacker_account->user();
        desktop_user = *desktop_account->user();
        fs::permissions(temp.path(), fs::perms(0755));
        // Like ProgramData or /tmp: every user may make folders there, none may rename another's.
        fs::create_directories(program_data);
        fs::permissions(program_data, fs::perms(01777));
        ::setenv("PROGRAMDATA", program_data.c_str(), 1);
        ::setenv("TOLMAR_REFUSE_ELEVATION", "1", 1); // only the helper path can succeed
        // Every program the test runs is staged before an attacker's loop runs beside it: a program being
        // copied while another thread forks cannot be run ("Text file busy").
        (void)test::helper_exe();
        (void)test::stand_ins_dir();
        (void)desktop_as_user();
    }
    void TearDown() override {
        ::unsetenv("TOLMAR_REFUSE_ELEVATION");
        services.remove_all_services();
    }

    // Installs and starts the helper service as root, and waits until its worker keeps the data folder.
    void install_helper() {
        const auto installed = run(test::helper_exe(), {"install"});
        ASSERT_EQ(installed.exit_code, 0) << installed.stderr_data;
        ASSERT_TRUE(wait_for(
            [&] {
                struct stat folder {};
                return ::lstat(data.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
                       owned_by_root(data / "result.json");
            },
            20s));
    }

    static bool owned_by_root(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_uid == 0;
    }

    // A shell script run as `user`, with the data folder as $1 and `more` after it.
    ProcessOutput as(const LocalUser& user, const std::string& script, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid),
                                      "--clear-groups",
                                      "/bin/sh",
                                      "-c",
                                      script,
                                      "sh",
                                      data.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run("setpriv", args);
    }

    // The desktop program's tunnel layer as `user`: "ok" or the failure's message. It looks for the helper
    // program in `resources`, by default the folder of the installed one.
    std::string desktop(const LocalUser& user, std::vector<std::string> operation,
                        std::chrono::milliseconds deadline = 15s, fs::path resources = {}) {
        if (resources.empty()) {
            resources = fs::path(test::helper_exe()).parent_path();
        }
        std::vector<std::string> args{std::to_string(user.uid),
                                      std::to_string(user.gid),
                                      test::stand_ins_dir() + "/sc",
                                      test::stand_ins_dir() + "/powershell",
                                      resources.string(),
                                      std::to_string(deadline.count())};
        args.insert(args.end(), operation.begin(), operation.end());
        const auto output = run(desktop_as_user(), args);
        std::string text = output.stdout_data;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text + output.stderr_data;
    }

    static const std::string& desktop_as_user() {
        static const std::string path = test::staged(DESKTOP_AS_USER);
        return path;
    }

    bool tunnel_running() {
        return run(test::stand_ins_dir() + "/sc", {"query", "WireGuardTunnel$tolmar"}).stdout_data.find("RUNNING") !=
               std::string::npos;
    }

    // The helper's answer for `nonce`, once it is there.
    std::optional<std::string> answer_for(std::uint64_t nonce) {
        std::optional<std::string> found;
        wait_for(
            [&] {
                found = read_file(data / "result.json");
                return found && found->find("\"nonce\":" + std::to_string(nonce) + ",") != std::string::npos;
            },
            20s);
        return found;
    }

    static inline MadeUser* attacker_account = nullptr;
    static inline MadeUser* desktop_account = nullptr;
    LocalUser attacker;
    LocalUser desktop_user;
    test::TempDir temp;
    fs::path program_data = temp.path() / "programdata";
    fs::path data = program_data / "TolmarVPN";
    test::ServiceRoot services{temp.path() / "services"};
};

// Whatever the attacker puts in the data folder's place before the desktop user's first connect (its own folder
// with a request, a link for the configuration and an answer, or a link to a folder of root's) is taken over or
// moved aside: the desktop user and the attacker (a desktop user too) both connect, one after the other, and
// the folder is the helper's for good.
TEST_F(LocalAttack, what_stands_in_the_data_folders_place_locks_nobody_out) {
    const fs::path root_only = temp.path() / "root-only";
    fs::create_directories(root_only);
    test::write_file(root_only / "result.json", "precious");
    struct Case {
        const char* name;
        std::string plant;
    };
    const Case cases[] = {
        {"a folder of the attacker's",
         R"(mkdir -m 0777 "$1" && cd "$1" && printf '{"action":"down","nonce":1}' > command.json &&
            ln -s /etc/shadow tolmar.conf && printf '{"nonce":1,"ok":true}' > result.json)"},
        {"a link to a folder of root's", R"(ln -s "$2" "$1")"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(as(attacker, c.plant, {root_only.string()}).exit_code, 0) << c.name;
        install_helper();

        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << c.name;
        EXPECT_TRUE(tunnel_running()) << c.name;
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_EQ(desktop(attacker, {"up", std::string(config_text)}), "ok") << c.name;
        EXPECT_EQ(desktop(attacker, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;

        struct stat info {};
        ASSERT_EQ(::lstat(data.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_uid, 0u) << c.name;
        EXPECT_EQ(info.st_mode & 07777, 01777u) << c.name;
        EXPECT_TRUE(owned_by_root(data / "result.json")) << c.name;
        EXPECT_EQ(read_file(root_only / "result.json"), "precious") << c.name;

        // From now on the attacker can replace, remove or read nothing of the helper's or the desktop user's.
        for (const char* move :
             {R"(rm -f "$1/result.json")", R"(printf '{"nonce":1,"ok":true}' > "$1/result.json")",
              R"(mv "$1" "$1.gone")", R"(rm -rf "$1/tunnel")", R"(ls "$1/tunnel")", R"(cat "$1/tunnel/tolmar.conf")"}) {
            EXPECT_NE(as(attacker, move).exit_code, 0) << c.name << ": " << move;
        }
        services.remove_all_services();
        fs::remove_all(data);
        for (const auto& entry : fs::directory_iterator(program_data)) {
            fs::remove_all(entry.path());
        }
    }
}

// The attacker cannot answer for the helper: in the helper's folder it can neither read the nonce nor write an
// answer, and in a folder the helper does not keep the desktop program takes its answer for none.
TEST_F(LocalAttack, a_planted_answer_never_passes_for_the_helpers) {
    install_helper();
    // No tunnel service is installed, so the helper refuses this take-down.
    const std::string refused = desktop(desktop_user, {"request", "down"});
    EXPECT_TRUE(refused.starts_with("tunnel error: helper: {\"nonce\":")) << refused;
    EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
    services.remove_all_services();

    // A shared folder without the helper: the attacker answers every request it sees with a success.
    fs::remove_all(data);
    fs::create_directories(data);
    fs::permissions(data, fs::perms(01777));
    auto forger = std::async(std::launch::async, [&] {
        return as(attacker, R"(for i in $(seq 500); do
                n=$(sed -n 's/.*"nonce":\([0-9]*\).*/\1/p' "$1/command.json" 2>/dev/null)
                if [ -n "$n" ]; then printf '{"nonce":%s,"ok":true}' "$n" > "$1/result.json" && exit 0; fi
                sleep 0.01
            done; exit 1)");
    });
    const std::string forged = desktop(desktop_user, {"request", "down"}, 3s);
    EXPECT_EQ(forger.get().exit_code, 0) << "the attacker never got its answer in";
    EXPECT_EQ(forged, "tunnel error: helper did not respond");
}

// A link the attacker plants at tolmar.conf is never followed: its "up" fails and no tunnel comes from a file of
// root's.
TEST_F(LocalAttack, the_helper_hands_wireguard_nothing_but_its_own_copy) {
    const fs::path root_only = temp.path() / "root-only.conf";
    test::write_file(root_only, std::string(config_text));
    fs::permissions(root_only, fs::perms(0600));
    install_helper();
    ASSERT_EQ(as(attacker, R"(ln -sf "$2" "$1/tolmar.conf" && printf '{"action":"up","nonce":42}' > "$1/.c" &&
                              mv "$1/.c" "$1/command.json")",
                 {root_only.string()})
                  .exit_code,
              0);
    const auto answer = answer_for(42);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
    EXPECT_FALSE(tunnel_running());
}

// Huge files in the places every user may write are refused unread: the helper neither stalls nor ends, and
// the desktop user connects right after.
TEST_F(LocalAttack, huge_files_neither_stall_nor_end_the_helper) {
    install_helper();
    ASSERT_EQ(as(attacker, R"(truncate -s 2G "$1/.c" && mv "$1/.c" "$1/command.json")").exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(data / "command.json"); }, 20s));
    ASSERT_EQ(as(attacker, R"(truncate -s 1G "$1/tolmar.conf" && printf '{"action":"up","nonce":43}' > "$1/.c" &&
                              mv -f "$1/.c" "$1/command.json")")
                  .exit_code,
              0);
    const auto answer = answer_for(43);
    ASSERT_TRUE(answer);
    // Refused unread: too large, or already taken out of the way as a file nobody could hand over.
    EXPECT_TRUE(answer->starts_with(R"({"nonce":43,"ok":false,"error":"unusable tolmar.conf: )")) << *answer;
    EXPECT_NE(run(test::stand_ins_dir() + "/sc", {"query", "TolmarHelper"}).stdout_data.find("RUNNING"),
              std::string::npos);
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    EXPECT_TRUE(tunnel_running());
}

// The service manager's lock is out of the attacker's reach, so it cannot stall installing or connecting.
TEST_F(LocalAttack, nobody_else_can_hold_the_service_managers_lock) {
    install_helper();
    const auto held = as(attacker, R"(flock -n "$2" true)", {(services.path() / ".lock").string()});
    EXPECT_NE(held.exit_code, 0);
    EXPECT_NE(held.stderr_data.find("Permission denied"), std::string::npos) << held.stderr_data;
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
}

// The attacker's own configuration: another server, another key.
std::string attacker_config() {
    std::string text(config_text);
    text.replace(text.find("192.0.2.1"), 9, "203.0.113.66");
    return text;
}

// What wireguard was handed for the tunnel that is up: the helper's copy.
std::optional<std::string> handed_to_wireguard(const fs::path& data) {
    return read_file(data / "tunnel" / "tolmar.conf");
}

// Attack 1: a watcher swaps tolmar.conf once the desktop user's request stands. It cannot write, replace or
// remove the desktop user's file, so every connect runs with the desktop user's own configuration.
TEST_F(LocalAttack, a_swapped_configuration_never_reaches_wireguard) {
    install_helper();
    test::write_file(temp.path() / "evil.conf", attacker_config());
    fs::permissions(temp.path() / "evil.conf", fs::perms(0644));
    for (int round = 0; round < 3; ++round) {
        const fs::path stop = temp.path() / ("stop-" + std::to_string(round));
        auto watcher = std::async(std::launch::async, [&] {
            // Only an existing file is overwritten or removed (dd conv=nocreat, rm without -f): success means the
            // desktop user's configuration was reached.
            return as(attacker, R"(for i in $(seq 3000); do
                    [ -e "$3" ] && exit 1
                    if [ -e "$1/command.json" ]; then
                        dd if="$2" of="$1/tolmar.conf" conv=nocreat status=none 2>/dev/null && exit 0
                        rm "$1/tolmar.conf" 2>/dev/null && exit 0
                    fi
                    sleep 0.002
                done; exit 1)",
                      {(temp.path() / "evil.conf").string(), stop.string()});
        });
        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << round;
        EXPECT_EQ(handed_to_wireguard(data), std::string(config_text)) << round;
        test::write_file(stop, "");
        EXPECT_NE(watcher.get().exit_code, 0) << round << ": the attacker swapped the configuration";
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << round;
        EXPECT_FALSE(tunnel_running()) << round;
    }
}

// Attack 2, and a user who connects while another's tunnel is up: the helper refuses the other user's "down"
// and "up" with a clear text; the desktop program then turns to its elevation fallback (refused here), and the
// tunnel stays the desktop user's until that user takes it down.
TEST_F(LocalAttack, another_users_tunnel_is_neither_taken_down_nor_replaced) {
    install_helper();
    ASSERT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    ASSERT_EQ(
        as(attacker, R"(printf '{"action":"down","nonce":99}' > "$1/.c" && mv "$1/.c" "$1/command.json")").exit_code,
        0);
    EXPECT_EQ(answer_for(99), R"({"nonce":99,"ok":false,"error":"refused: the tunnel belongs to another user"})");
    EXPECT_TRUE(tunnel_running());

    const std::string replaced = desktop(attacker, {"up", attacker_config()});
    EXPECT_TRUE(replaced.starts_with("tunnel error: elevated command failed")) << replaced;
    EXPECT_NE(read_file(data / "result.json").value_or("").find("refused: the tunnel belongs to another user"),
              std::string::npos);
    EXPECT_TRUE(tunnel_running());
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_NE(desktop(attacker, {"down"}), "ok");
    EXPECT_TRUE(tunnel_running());

    // Root may; and once the desktop user's tunnel is down, the other user may bring up its own.
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
    EXPECT_EQ(desktop(attacker, {"up", attacker_config()}), "ok");
    EXPECT_EQ(handed_to_wireguard(data), attacker_config());
    EXPECT_EQ(desktop(LocalUser{"root", 0, 0}, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
}

// Attack 3: a watcher overwrites, replaces or removes command.json right after the desktop user's write. The
// file is the desktop user's, so every connect goes through the helper (the fallback is refused here).
TEST_F(LocalAttack, the_desktop_users_request_cannot_be_suppressed) {
    install_helper();
    for (int round = 0; round < 3; ++round) {
        const fs::path stop = temp.path() / ("stop-" + std::to_string(round));
        auto watcher = std::async(std::launch::async, [&] {
            return as(attacker, R"(for i in $(seq 3000); do
                    [ -e "$2" ] && exit 1
                    if [ -e "$1/command.json" ]; then
                        printf '{"action":"down","nonce":7}' |
                            dd of="$1/command.json" conv=nocreat status=none 2>/dev/null && exit 0
                        rm "$1/command.json" 2>/dev/null && exit 0
                    fi
                    sleep 0.001
                done; exit 1)",
                      {stop.string()});
        });
        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << round;
        test::write_file(stop, "");
        EXPECT_NE(watcher.get().exit_code, 0) << round << ": the attacker got at the request";
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << round;
    }
}

// Attack 4: growing the configuration after the helper checked it changes nothing: the attacker can grow
// neither the desktop user's file nor the helper's copy, which is exactly what the desktop user wrote.
TEST_F(LocalAttack, the_configuration_cannot_grow_after_the_check) {
    install_helper();
    const fs::path stop = temp.path() / "stop";
    auto grower = std::async(std::launch::async, [&] {
        return as(attacker, R"(for i in $(seq 3000); do
                [ -e "$2" ] && exit 1
                for f in "$1/tolmar.conf" "$1/tunnel/tolmar.conf"; do
                    dd if=/dev/zero of="$f" bs=1M count=0 seek=512 conv=nocreat status=none 2>/dev/null && exit 0
                done
                sleep 0.001
            done; exit 1)",
                  {stop.string()});
    });
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    test::write_file(stop, "");
    EXPECT_NE(grower.get().exit_code, 0) << "the attacker grew a configuration";
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

// Attack 5: attackers that make the data folder again as soon as it is gone, while the helper starts. The
// helper takes the folder over as it finds it (or tries again on its next turn), so it is soon the helper's and
// the desktop user connects.
TEST_F(LocalAttack, folders_made_in_the_way_at_the_start_only_delay_the_helper) {
    const fs::path stop = temp.path() / "stop";
    // Staged before any other process starts: a program being copied while a child forks cannot be run.
    const std::string helper = test::helper_exe();
    struct StopMakers {
        const fs::path& stop;
        std::vector<std::future<ProcessOutput>>& makers;
        ~StopMakers() {
            test::write_file(stop, "");
            for (auto& maker : makers) {
                maker.wait();
            }
        }
    };
    std::vector<std::future<ProcessOutput>> makers;
    const StopMakers stop_makers{stop, makers};
    for (int i = 0; i < 4; ++i) {
        makers.push_back(std::async(std::launch::async, [&] {
            return as(attacker, R"sh(end=$(( $(date +%s) + 60 ))
                while [ ! -e "$2" ] && [ "$(date +%s)" -lt "$end" ]; do
                    mkdir "$1" 2>/dev/null
                done; exit 0)sh",
                      {stop.string()});
        }));
    }
    const auto installed = run(helper, {"install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.stderr_data;
    const bool taken = wait_for(
        [&] {
            struct stat folder {};
            return ::lstat(data.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
                   owned_by_root(data / "result.json");
        },
        20s);
    ASSERT_TRUE(taken);
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

// Case 6, the first connect after a fresh install, step by step as the bring-up takes it: the desktop user
// makes the data folder and writes tolmar.conf (no helper yet, the fallback refused), the elevated repair
// installs the helper, and the request "up" then runs with that very file. The folder is taken over, not moved
// aside, so no private key is left anywhere else.
TEST_F(LocalAttack, a_fresh_install_connects_with_the_configuration_written_before_the_helper) {
    const std::string first = desktop(desktop_user, {"up", std::string(config_text)});
    EXPECT_TRUE(first.starts_with("tunnel error: elevated command failed")) << first;
    struct stat folder {};
    ASSERT_EQ(::lstat(data.c_str(), &folder), 0);
    ASSERT_EQ(folder.st_uid, desktop_user.uid);
    install_helper();
    EXPECT_EQ(desktop(desktop_user, {"request", "up"}), "ok");
    EXPECT_TRUE(tunnel_running());
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    for (const auto& entry : fs::directory_iterator(program_data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("TolmarVPN.moved-")) << entry.path();
    }
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

// No lock-out by a tolmar.conf of another user's that no request takes: one the attacker plants, or one left by
// the attacker's connect whose helper path failed (no helper program found, the fallback refused) keeps the
// desktop user's configuration out only until the helper removes it after its grace; the desktop program waits
// that out, and connects and disconnects through the helper (the fallback is refused here).
TEST_F(LocalAttack, another_users_configuration_that_no_request_takes_locks_nobody_out) {
    install_helper();
    struct Case {
        const char* name;
        std::function<std::string()> leave;
    };
    const Case cases[] = {
        {"planted", [&] { return as(attacker, R"(printf '[Interface]\n' > "$1/tolmar.conf")").stderr_data; }},
        {"left by a connect without the helper",
         [&] {
             return desktop(attacker, {"up", attacker_config()}, 15s, temp.path() / "no-helper-here");
         }},
    };
    for (const auto& c : cases) {
        const std::string left = c.leave();
        struct stat info {};
        ASSERT_EQ(::lstat((data / "tolmar.conf").c_str(), &info), 0) << c.name << ": " << left;
        ASSERT_EQ(info.st_uid, attacker.uid) << c.name;
        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << c.name;
        EXPECT_EQ(handed_to_wireguard(data), std::string(config_text)) << c.name;
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;
    }
}

// A writer who keeps its tolmar.conf fresh, rewriting it in place, keeps it no longer: the grace runs from the
// first file of that writer's, and the desktop user connects once it is gone.
TEST_F(LocalAttack, rewriting_a_configuration_no_request_takes_keeps_it_no_longer) {
    install_helper();
    ASSERT_EQ(as(attacker, R"(printf '[Interface]\n' > "$1/tolmar.conf")").exit_code, 0);
    auto rewriter = std::async(std::launch::async, [&] {
        // Only an existing file of the attacker's is written (dd conv=nocreat); done once that fails.
        return as(attacker, R"(for i in $(seq 150); do
                printf '[Interface]\n# %s\n' "$i" | dd of="$1/tolmar.conf" conv=nocreat status=none 2>/dev/null || exit 0
                sleep 0.2
            done; exit 1)");
    });
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}, 20s), "ok");
    EXPECT_EQ(rewriter.get().exit_code, 0) << "the attacker's file outlasted its rewriting";
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
}

// No lock-out: two users' requests at once are both answered, the later one as soon as the earlier one has
// been taken; a request right after another user's answer goes through within one turn.
TEST_F(LocalAttack, one_users_request_holds_up_another_for_one_turn_at_most) {
    install_helper();
    auto first = std::async(std::launch::async, [&] { return desktop(desktop_user, {"request", "down"}, 10s); });
    auto second = std::async(std::launch::async, [&] { return desktop(attacker, {"request", "down"}, 10s); });
    for (const std::string& answer : {first.get(), second.get()}) {
        EXPECT_TRUE(answer.starts_with("tunnel error: helper: {\"nonce\":")) << answer;
    }
    ASSERT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    const std::string refused = desktop(attacker, {"request", "down"}, 2s);
    EXPECT_EQ(refused.substr(refused.rfind(",\"ok\"")),
              R"(,"ok":false,"error":"refused: the tunnel belongs to another user"})")
        << refused;
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

} // namespace
} // namespace tolmar
