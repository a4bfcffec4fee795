// What one local user can do to another through the helper service: the helper installed as root the way the
// scripts install it (under a services folder of the test's own), two local users made for the test (an
// attacker and a desktop user, each with a home folder of its own for its local data), the desktop program's
// own tunnel layer running as those users against it, an elevation prompt that this process answers (the
// elevated runs then run as root), and the attacker's moves made with the tools any user has. Needs root;
// skipped otherwise. Every program run as another user is a copy in a folder of the test's own. Every move of
// the attacker that runs beside the desktop user's is a shell loop with a bound of its own, and every wait here
// has a deadline.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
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

// The elevation prompt as these tests answer it. The desktop program, run as a local user, is given a
// powershell of the test's own: a script that hands the elevated run's arguments to this process through a
// folder and waits for its outcome. This process answers each prompt (at once, unless a test has it read for a
// while first), runs the stand-in powershell with those arguments as root, as an accepted prompt would,
// with a bound of its own, and hands back its exit code and its standard error.
class ElevationPrompt {
public:
    ElevationPrompt(const fs::path& root, std::string stand_in) : folder_(root / "prompts"), stand_in_(std::move(stand_in)) {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms(01777));
        script_ = root / "bin" / "powershell";
        fs::create_directories(script_.parent_path());
        test::write_file(script_, "#!/bin/sh\n"
                                  "r=\"" + folder_.string() + "/$$\"\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r.part\" && mv \"$r.part\" \"$r.req\" || exit 1\n"
                                  "i=0\n"
                                  "while [ ! -e \"$r.done\" ]; do\n"
                                  "    i=$((i + 1)); [ \"$i\" -gt 3000 ] && exit 1\n"
                                  "    sleep 0.1\n"
                                  "done\n"
                                  "cat \"$r.err\" >&2\n"
                                  "exit \"$(cat \"$r.done\")\"\n");
        fs::permissions(script_, fs::perms(0755));
        thread_ = std::thread([this] { serve(); });
    }
    ElevationPrompt(const ElevationPrompt&) = delete;
    ElevationPrompt& operator=(const ElevationPrompt&) = delete;
    ~ElevationPrompt() {
        stop_ = true;
        thread_.join();
    }

    // The powershell to give the desktop program.
    const fs::path& program() const { return script_; }
    // Each prompt from now on stands this long before it is answered.
    void answer_after(std::chrono::milliseconds reading) {
        std::lock_guard lock(mutex_);
        reading_ = reading;
    }
    // The scripts of the prompts answered so far, in order.
    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    // Whether a prompt stands now.
    bool standing() const { return standing_; }

private:
    void serve() {
        while (!stop_) {
            std::error_code ignored;
            std::optional<fs::path> request;
            for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
                if (entry.path().extension() == ".req") {
                    request = entry.path();
                    break;
                }
            }
            if (!request) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::vector<std::string> args{"-u", "TOLMAR_REFUSE_ELEVATION", stand_in_};
            std::istringstream lines(read_file(*request).value_or(""));
            for (std::string line; std::getline(lines, line);) {
                args.push_back(line);
            }
            fs::path base = *request;
            base.replace_extension();
            fs::remove(*request, ignored);
            standing_ = true;
            std::chrono::milliseconds reading{0};
            {
                std::lock_guard lock(mutex_);
                reading = reading_;
            }
            const auto answered_at = std::chrono::steady_clock::now() + reading;
            (void)wait_for([&] { return stop_ || std::chrono::steady_clock::now() >= answered_at; }, 60s);
            {
                std::lock_guard lock(mutex_);
                prompts_.push_back(args.back());
            }
            standing_ = false;
            ProcessOptions options;
            options.timeout = 60s;
            auto ran = run_process("env", args, options);
            const int code = ran ? (ran->exit_code < 0 ? 1 : ran->exit_code) : 1;
            test::write_file(fs::path(base.string() + ".err"), ran ? ran->stderr_data : ran.error().text());
            test::write_file(fs::path(base.string() + ".part"), std::to_string(code));
            fs::rename(fs::path(base.string() + ".part"), fs::path(base.string() + ".done"), ignored);
        }
    }

    fs::path folder_;
    std::string stand_in_;
    fs::path script_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds reading_{0};
    std::vector<std::string> prompts_;
    std::atomic<bool> standing_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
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
        // The worker serves the users with a new request in the order of their ids on its first turn: the
        // desktop user comes first, so that where both send at once the outcome shows what the attacker's
        // request does to the desktop user's, not which of two tunnels came first.
        if (std::to_string(desktop_user.uid) > std::to_string(attacker.uid)) {
            std::swap(attacker, desktop_user);
        }
        fs::permissions(temp.path(), fs::perms(0755));
        // Like ProgramData or /tmp: every user may make folders there, none may rename another's.
        fs::create_directories(program_data);
        fs::permissions(program_data, fs::perms(01777));
        ::setenv("PROGRAMDATA", program_data.c_str(), 1);
        ::setenv("TOLMAR_REFUSE_ELEVATION", "1", 1); // only the helper path and ElevationPrompt can succeed
        // Each user's own local data folder, for the elevated fallback's configuration.
        fs::create_directories(homes);
        fs::permissions(homes, fs::perms(0755));
        for (const LocalUser& user : {attacker, desktop_user}) {
            const fs::path home = homes / std::to_string(user.uid);
            fs::create_directories(home);
            ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
            fs::permissions(home, fs::perms(0700));
        }
        ::setenv("TOLMAR_TEST_USER_HOMES", homes.c_str(), 1);
        // Every program the test runs is staged before an attacker's loop runs beside it: a program being
        // copied while another thread forks cannot be run ("Text file busy").
        (void)test::helper_exe();
        (void)test::stand_ins_dir();
        (void)desktop_as_user();
        // A folder with wireguard and no helper: the bring-up goes straight to the elevated fallback.
        test::copy_program(test::stand_ins_dir() + "/wireguard", no_helper / "wireguard");
        prompt.emplace(temp.path(), test::stand_ins_dir() + "/powershell");
    }
    void TearDown() override {
        prompt.reset();
        ::unsetenv("TOLMAR_REFUSE_ELEVATION");
        ::unsetenv("TOLMAR_TEST_USER_HOMES");
        services.remove_all_services();
    }

    // Installs and starts the helper service as root, and waits until its worker keeps the data folder.
    void install_helper() {
        const auto installed = run(test::helper_exe(), {"install"});
        ASSERT_EQ(installed.exit_code, 0) << installed.stderr_data;
        ASSERT_TRUE(wait_for([&] { return helper_keeps_the_data_folder(); }, 20s));
    }

    bool helper_keeps_the_data_folder() const {
        struct stat folder {};
        return ::lstat(data.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
               (folder.st_mode & 07777) == 01777;
    }

    static bool owned_by_root(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_uid == 0;
    }

    // A user's own folder in the data folder, and the tolmar.conf in its own local data folder.
    fs::path folder_of(const LocalUser& user) const { return data / std::to_string(user.uid); }
    fs::path local_config_of(const LocalUser& user) const {
        return homes / std::to_string(user.uid) / "TolmarVPN" / "tolmar.conf";
    }

    // A shell script run as `user`, with the data folder as $1, the user's own folder in it as $D (made when
    // missing, as the desktop program makes it) and `more` after $1.
    ProcessOutput as(const LocalUser& user, const std::string& script, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid),
                                      "--clear-groups",
                                      "/bin/sh",
                                      "-c",
                                      "D=\"$1/$(id -u)\"; " + script,
                                      "sh",
                                      data.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run("setpriv", args);
    }

    // The desktop program's tunnel layer as `user`: "ok" or the failure's message. It waits `deadline` for a
    // request (by default 15 s, well below the production 40 s that a held-up request ran into), looks for the
    // helper program in `resources`, by default the folder of the installed one, and its elevated runs go to
    // `powershell`: by default the stand-in, which refuses them here.
    std::string desktop(const LocalUser& user, std::vector<std::string> operation,
                        std::chrono::milliseconds deadline = 15s, fs::path resources = {}, fs::path powershell = {}) {
        if (resources.empty()) {
            resources = fs::path(test::helper_exe()).parent_path();
        }
        if (powershell.empty()) {
            powershell = test::stand_ins_dir() + "/powershell";
        }
        std::vector<std::string> args{std::to_string(user.uid),
                                      std::to_string(user.gid),
                                      test::stand_ins_dir() + "/sc",
                                      powershell.string(),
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
    // A connect whose elevated runs the test's prompt answers.
    std::string connect_prompted(const LocalUser& user, const std::string& config, fs::path resources = {}) {
        return desktop(user, {"up", config}, 15s, std::move(resources), prompt->program());
    }

    static const std::string& desktop_as_user() {
        static const std::string path = test::staged(DESKTOP_AS_USER);
        return path;
    }

    bool tunnel_running() {
        return run(test::stand_ins_dir() + "/sc", {"query", "WireGuardTunnel$tolmar"}).stdout_data.find("RUNNING") !=
               std::string::npos;
    }

    // The configuration file the installed tunnel service runs from, as registered; none without one.
    std::optional<fs::path> tunnel_config() {
        auto manager = open_sc_manager(sc_manager_connect);
        if (!manager) {
            return std::nullopt;
        }
        auto service = open_service(*manager, "WireGuardTunnel$tolmar", service_query_config);
        if (!service) {
            return std::nullopt;
        }
        auto line = query_service_binary_path(*service);
        auto config = line ? tunnel_config_of_command_line(*line) : std::nullopt;
        return config ? std::optional<fs::path>(*config) : std::nullopt;
    }
    // What the installed tunnel runs with.
    std::optional<std::string> tunnel_runs_with() {
        auto config = tunnel_config();
        return config ? read_file(*config) : std::nullopt;
    }

    // The helper's answer for `nonce` in `user`'s folder, once it is there.
    std::optional<std::string> answer_for(const LocalUser& user, std::uint64_t nonce) {
        std::optional<std::string> found;
        wait_for(
            [&] {
                found = read_file(folder_of(user) / "result.json");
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
    fs::path homes = temp.path() / "homes";
    fs::path no_helper = temp.path() / "no-helper";
    test::ServiceRoot services{temp.path() / "services"};
    std::optional<ElevationPrompt> prompt;
};

// The attacker's own configuration: another server, another key.
std::string attacker_config() {
    std::string text(config_text);
    text.replace(text.find("192.0.2.1"), 9, "203.0.113.66");
    return text;
}

// What wireguard was handed for the tunnel that is up through the helper: the helper's copy.
std::optional<std::string> handed_to_wireguard(const fs::path& data) {
    return read_file(data / "tunnel" / "tolmar.conf");
}

// The nonce in a request's text; 0 without one.
std::uint64_t nonce_in(const std::string& text) {
    std::smatch found;
    return std::regex_search(text, found, std::regex("\"nonce\":([0-9]+)")) ? std::stoull(found[1].str()) : 0;
}

// Whatever the attacker puts in the data folder's place before the helper is installed (its own folder with
// requests, links and an answer in it, or a link to a folder of root's) is taken over or moved aside: the
// desktop user and the attacker (a desktop user too) both connect, one after the other, and the folder is the
// helper's for good.
TEST_F(LocalAttack, what_stands_in_the_data_folders_place_locks_nobody_out) {
    const fs::path root_only = temp.path() / "root-only";
    fs::create_directories(root_only);
    test::write_file(root_only / "result.json", "precious");
    struct Case {
        const char* name;
        std::string plant;
    };
    const Case cases[] = {
        {"a folder of the attacker's, with a folder at the desktop user's name",
         R"(mkdir -m 0777 "$1" && cd "$1" && printf '{"action":"down","nonce":1}' > command.json &&
            ln -s /etc/shadow tolmar.conf && printf '{"nonce":1,"ok":true}' > result.json &&
            mkdir -m 0777 "$3" && printf '{"action":"down","nonce":1}' > "$3/command.json" &&
            printf '{"nonce":1,"ok":true}' > "$3/result.json" && ln -s /etc/shadow "$3/tolmar.conf")"},
        {"a link to a folder of root's", R"(ln -s "$2" "$1")"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(as(attacker, c.plant, {root_only.string(), folder_of(desktop_user).string()}).exit_code, 0) << c.name;
        install_helper();

        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << c.name;
        EXPECT_TRUE(tunnel_running()) << c.name;
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_EQ(desktop(attacker, {"up", std::string(config_text)}), "ok") << c.name;
        EXPECT_EQ(desktop(attacker, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;

        EXPECT_TRUE(helper_keeps_the_data_folder()) << c.name;
        EXPECT_TRUE(owned_by_root(folder_of(desktop_user) / "result.json")) << c.name;
        EXPECT_EQ(read_file(root_only / "result.json"), "precious") << c.name;

        // From now on the attacker can replace, remove or read nothing of the helper's or the desktop user's.
        for (const char* move :
             {R"(rm -f "$1/$2/result.json")", R"(printf '{"nonce":1,"ok":true}' > "$1/$2/result.json")",
              R"(ls "$1/$2")", R"(mv "$1" "$1.gone")", R"(mv "$1/$2" "$1/$2.gone")", R"(rm -rf "$1/tunnel")",
              R"(ls "$1/tunnel")", R"(cat "$1/tunnel/tolmar.conf")"}) {
            EXPECT_NE(as(attacker, move, {std::to_string(desktop_user.uid)}).exit_code, 0) << c.name << ": " << move;
        }
        services.remove_all_services();
        fs::remove_all(data);
        for (const auto& entry : fs::directory_iterator(program_data)) {
            fs::remove_all(entry.path());
        }
    }
}

// A stolen nonce: the desktop user's request is readable by nobody else, and even with its nonce
// in hand (given here by root) the attacker's request, carried out for the attacker, does nothing to the
// desktop user's: a request with that nonce ("up" with the attacker's configuration, or "down") and a forged
// failure leave the desktop user's connect answered "ok" with its own tunnel running, recorded as its own.
TEST_F(LocalAttack, a_stolen_nonce_neither_answers_nor_skips_the_desktop_users_request) {
    install_helper();
    test::write_file(temp.path() / "evil.conf", attacker_config());
    fs::permissions(temp.path() / "evil.conf", fs::perms(0644));
    struct Case {
        const char* name;
        std::string move; // $2: the desktop user's nonce, $3: the desktop user's folder
    };
    const Case cases[] = {
        {"a stolen up", R"(mkdir -p -m 0700 "$D" && cp "$4" "$D/tolmar.conf" &&
                           printf '{"action":"up","nonce":%s}' "$2" > "$D/command.json")"},
        {"a stolen down", R"(mkdir -p -m 0700 "$D" && printf '{"action":"down","nonce":%s}' "$2" > "$D/command.json")"},
        {"a forged failure", R"(printf '{"nonce":%s,"ok":false,"error":"forged"}' "$2" > "$3/result.json")"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        auto thief = std::async(std::launch::async, [&] {
            // Every file of the data folder that the attacker does not own, looked at as the attacker would
            // and read by root for the nonce in it.
            std::optional<std::string> read_as_attacker;
            std::uint64_t nonce = 0;
            (void)wait_for(
                [&] {
                    std::error_code ignored;
                    for (auto it = fs::recursive_directory_iterator(data, ignored);
                         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
                        struct stat info {};
                        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                            info.st_uid == attacker.uid || it->path().filename() == "result.json") {
                            continue;
                        }
                        const std::string text = read_file(it->path()).value_or("");
                        if (text.find("\"action\":") == std::string::npos || (nonce = nonce_in(text)) == 0) {
                            continue;
                        }
                        const auto seen = as(attacker, R"(cat "$2")", {it->path().string()});
                        if (seen.exit_code == 0) {
                            read_as_attacker = seen.stdout_data;
                        }
                        return true;
                    }
                    return done.load();
                },
                20s);
            if (nonce != 0) {
                (void)as(attacker, c.move,
                         {std::to_string(nonce), folder_of(desktop_user).string(), (temp.path() / "evil.conf").string()});
            }
            return std::make_pair(nonce, read_as_attacker);
        });
        const std::string connected = desktop(desktop_user, {"up", std::string(config_text)});
        done = true;
        const auto [nonce, read_by_attacker] = thief.get();
        EXPECT_NE(nonce, 0u) << c.name << ": no request seen";
        EXPECT_EQ(read_by_attacker, std::nullopt) << c.name << ": the attacker read the request";
        EXPECT_EQ(connected, "ok") << c.name;
        EXPECT_TRUE(tunnel_running()) << c.name;
        EXPECT_EQ(tunnel_runs_with(), std::string(config_text)) << c.name;
        EXPECT_EQ(read_file(data / "tunnel" / "owner"), std::to_string(desktop_user.uid)) << c.name;
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;
    }
}

// A link the attacker plants at its own tolmar.conf is never followed: its "up" fails and no tunnel comes from
// a file of root's.
TEST_F(LocalAttack, the_helper_hands_wireguard_nothing_but_its_own_copy) {
    const fs::path root_only = temp.path() / "root-only.conf";
    test::write_file(root_only, std::string(config_text));
    fs::permissions(root_only, fs::perms(0600));
    install_helper();
    ASSERT_EQ(as(attacker, R"(mkdir -p -m 0700 "$D" && ln -sf "$2" "$D/tolmar.conf" &&
                              printf '{"action":"up","nonce":42}' > "$D/command.json")",
                 {root_only.string()})
                  .exit_code,
              0);
    const auto answer = answer_for(attacker, 42);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
    EXPECT_FALSE(tunnel_running());
}

// Huge files in the attacker's own folder are refused unread: the helper neither stalls nor ends, and the
// desktop user connects right after.
TEST_F(LocalAttack, huge_files_neither_stall_nor_end_the_helper) {
    install_helper();
    ASSERT_EQ(as(attacker, R"(mkdir -p -m 0700 "$D" && truncate -s 2G "$D/command.json")").exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(folder_of(attacker) / "command.json"); }, 20s));
    ASSERT_EQ(as(attacker, R"(truncate -s 1G "$D/tolmar.conf" && printf '{"action":"up","nonce":43}' > "$D/command.json")")
                  .exit_code,
              0);
    const auto answer = answer_for(attacker, 43);
    ASSERT_TRUE(answer);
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

// A watcher that tries to swap, overwrite, remove or grow the desktop user's configuration or request, or the
// helper's copy, once the request stands: it reaches none of them, so every connect runs with the desktop
// user's own configuration and goes through the helper (the fallback is refused here).
TEST_F(LocalAttack, the_desktop_users_files_are_out_of_reach) {
    install_helper();
    test::write_file(temp.path() / "evil.conf", attacker_config());
    fs::permissions(temp.path() / "evil.conf", fs::perms(0644));
    for (int round = 0; round < 3; ++round) {
        const fs::path stop = temp.path() / ("stop-" + std::to_string(round));
        auto watcher = std::async(std::launch::async, [&] {
            // Only an existing file is written or removed (dd conv=nocreat, rm without -f): success means a file
            // of the desktop user's or the helper's was reached.
            return as(attacker, R"(for i in $(seq 3000); do
                    [ -e "$4" ] && exit 1
                    for f in "$2/tolmar.conf" "$2/command.json" "$1/tunnel/tolmar.conf"; do
                        dd if="$3" of="$f" conv=nocreat status=none 2>/dev/null && exit 0
                        dd if=/dev/zero of="$f" bs=1M count=0 seek=512 conv=nocreat status=none 2>/dev/null && exit 0
                        rm "$f" 2>/dev/null && exit 0
                    done
                    mv "$2" "$2.gone" 2>/dev/null && exit 0
                    sleep 0.002
                done; exit 1)",
                      {folder_of(desktop_user).string(), (temp.path() / "evil.conf").string(), stop.string()});
        });
        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << round;
        EXPECT_EQ(handed_to_wireguard(data), std::string(config_text)) << round;
        test::write_file(stop, "");
        EXPECT_NE(watcher.get().exit_code, 0) << round << ": the attacker reached a file";
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << round;
        EXPECT_FALSE(tunnel_running()) << round;
    }
}

// A user who connects while another's tunnel is up: the helper refuses the other user's "down" and "up" with
// a clear text; the desktop program then turns to its elevation fallback (refused here), and the tunnel stays
// the desktop user's until that user takes it down.
TEST_F(LocalAttack, another_users_tunnel_is_neither_taken_down_nor_replaced) {
    install_helper();
    ASSERT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    ASSERT_EQ(as(attacker, R"(mkdir -p -m 0700 "$D" && printf '{"action":"down","nonce":99}' > "$D/command.json")")
                  .exit_code,
              0);
    EXPECT_EQ(answer_for(attacker, 99),
              R"({"nonce":99,"ok":false,"error":"refused: the tunnel belongs to another user"})");
    EXPECT_TRUE(tunnel_running());

    const std::string replaced = desktop(attacker, {"up", attacker_config()});
    EXPECT_TRUE(replaced.starts_with("tunnel error: elevated command failed")) << replaced;
    EXPECT_NE(read_file(folder_of(attacker) / "result.json").value_or("").find(std::string(refused_text)),
              std::string::npos);
    EXPECT_TRUE(tunnel_running());
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_NE(desktop(attacker, {"down"}), "ok");
    EXPECT_TRUE(tunnel_running());

    // Once the desktop user's tunnel is down, the other user may bring up its own; root may always act.
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
    EXPECT_EQ(desktop(attacker, {"up", attacker_config()}), "ok");
    EXPECT_EQ(handed_to_wireguard(data), attacker_config());
    EXPECT_EQ(desktop(LocalUser{"root", 0, 0}, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
}

// Whose the tunnel is follows the tunnel that is installed. One that the desktop user installed
// through the elevated fallback runs from the desktop user's own tolmar.conf, and one that the desktop user's
// fallback put in place of the attacker's tunnel (brought up through the helper) is the desktop user's too:
// the attacker's "down" and "up" are refused, and the file that tunnel runs from is out of the attacker's
// reach.
TEST_F(LocalAttack, a_tunnel_from_the_fallback_is_its_users) {
    install_helper();
    struct Case {
        const char* name;
        std::function<void()> before; // what stands before the desktop user's connect
        fs::path resources;          // where the desktop user's program looks for the helper
    };
    const Case cases[] = {
        {"installed through the fallback", [] {}, no_helper},
        {"put in place of the attacker's",
         [&] {
             ASSERT_EQ(desktop(attacker, {"up", attacker_config()}), "ok");
             ASSERT_EQ(read_file(data / "tunnel" / "owner"), std::to_string(attacker.uid));
         },
         {}},
    };
    for (const auto& c : cases) {
        c.before();
        ASSERT_EQ(connect_prompted(desktop_user, std::string(config_text), c.resources), "ok") << c.name;
        EXPECT_EQ(tunnel_config(), local_config_of(desktop_user)) << c.name;
        EXPECT_EQ(tunnel_runs_with(), std::string(config_text)) << c.name;

        EXPECT_NE(desktop(attacker, {"down"}), "ok") << c.name;
        EXPECT_NE(read_file(folder_of(attacker) / "result.json").value_or("").find(std::string(refused_text)),
                  std::string::npos)
            << c.name;
        EXPECT_NE(desktop(attacker, {"up", attacker_config()}), "ok") << c.name;
        EXPECT_TRUE(tunnel_running()) << c.name;
        EXPECT_EQ(tunnel_runs_with(), std::string(config_text)) << c.name;
        EXPECT_NE(as(attacker, R"(cat "$2" > "$3")", {(temp.path() / "x").string(), local_config_of(desktop_user).string()})
                      .exit_code,
                  0)
            << c.name;

        // The desktop user takes its own tunnel down through the helper.
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;
    }
}

// While the fallback's elevation prompt stands (answered after 12 s here), the attacker tries to put
// its own file, or a FIFO, at every path of a configuration it can name. None is the one the fallback installs
// from: the accepted prompt installs the desktop user's configuration.
TEST_F(LocalAttack, the_fallbacks_configuration_cannot_be_swapped_while_the_prompt_stands) {
    install_helper();
    test::write_file(temp.path() / "evil.conf", attacker_config());
    fs::permissions(temp.path() / "evil.conf", fs::perms(0644));
    struct Case {
        const char* name;
        std::string plant; // $2: the path
    };
    const Case cases[] = {
        {"a file of the attacker's", R"(cp "$3" "$2")"},
        {"a FIFO", R"(mkfifo "$2")"},
    };
    for (const auto& c : cases) {
        prompt->answer_after(12s);
        const fs::path stop = temp.path() / "stop";
        fs::remove(stop);
        auto planter = std::async(std::launch::async, [&] {
            return as(attacker, "for i in $(seq 600); do\n"
                                "    [ -e \"$4\" ] && exit 1\n"
                                "    for p in \"$1/tolmar.conf\" \"$5/tolmar.conf\" \"$6\"; do\n"
                                "        set -- \"$1\" \"$p\" \"$3\" \"$4\" \"$5\" \"$6\"\n"
                                "        [ -e \"$p\" ] || { " + c.plant + "; } 2>/dev/null\n"
                                "    done\n"
                                "    sleep 0.05\n"
                                "done; exit 1",
                      {"", (temp.path() / "evil.conf").string(), stop.string(), folder_of(desktop_user).string(),
                       local_config_of(desktop_user).string()});
        });
        EXPECT_EQ(connect_prompted(desktop_user, std::string(config_text), no_helper), "ok") << c.name;
        test::write_file(stop, "");
        planter.wait();
        EXPECT_EQ(tunnel_config(), local_config_of(desktop_user)) << c.name;
        EXPECT_EQ(tunnel_runs_with(), std::string(config_text)) << c.name;
        prompt->answer_after(0s);
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << c.name;
        EXPECT_FALSE(tunnel_running()) << c.name;
    }
}

// An attacker who sends one request after another, as fast as it can, holds up nobody: the desktop
// user's request is served on the helper's next turn, after at most one run of wireguard for the attacker's.
TEST_F(LocalAttack, a_stream_of_another_users_requests_holds_up_nobody) {
    install_helper();
    const fs::path stop = temp.path() / "stop";
    auto flood = std::async(std::launch::async, [&] {
        // Its requests go wherever it may put them: one after the other into its own folder, and into the data
        // folder itself the instant none stands there (a busy wait, bounded in time).
        return as(attacker, R"sh(mkdir -p -m 0700 "$D"; end=$(( $(date +%s) + 60 ))
            (i=1; while [ ! -e "$2" ] && [ "$i" -lt 6000 ]; do
                printf '{"action":"down","nonce":%s}' "$i" > "$D/command.json"
                i=$((i + 1)); sleep 0.01
            done) &
            i=1; n=0
            while [ ! -e "$2" ]; do
                if [ ! -e "$1/command.json" ]; then
                    printf '{"action":"down","nonce":%s}' "$i" > "$1/.c" 2>/dev/null && mv -f "$1/.c" "$1/command.json" 2>/dev/null
                    i=$((i + 1))
                fi
                n=$((n + 1))
                if [ $((n % 20000)) -eq 0 ] && [ "$(date +%s)" -ge "$end" ]; then break; fi
            done
            wait; exit 0)sh",
                  {stop.string()});
    });
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok") << round;
        EXPECT_EQ(desktop(desktop_user, {"down"}), "ok") << round;
    }
    test::write_file(stop, "");
    flood.wait();
}

// A folder that the attacker made at the data folder's path before the helper was installed is no
// dead end: the desktop user's first connect goes on to the helper's repair (one elevation prompt), the
// helper takes the folder over, and the request goes through it with the configuration written then.
TEST_F(LocalAttack, a_folder_made_before_the_helper_is_installed_is_no_dead_end) {
    ASSERT_EQ(as(attacker, R"(mkdir -m 0777 "$1")").exit_code, 0);
    EXPECT_EQ(connect_prompted(desktop_user, std::string(config_text)), "ok");
    ASSERT_EQ(prompt->prompts().size(), 1u);
    EXPECT_NE(prompt->prompts().front().find("'repair'"), std::string::npos) << prompt->prompts().front();
    EXPECT_TRUE(helper_keeps_the_data_folder());
    EXPECT_TRUE(tunnel_running());
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

// Attackers that make the data folder again as soon as it is gone, while the helper starts. The helper takes
// the folder over as it finds it (or tries again on its next turn), so it is soon the helper's and the desktop
// user connects.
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
    ASSERT_TRUE(wait_for([&] { return helper_keeps_the_data_folder(); }, 20s));
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
}

// The first connect after a fresh install, step by step as the bring-up takes it: the desktop user makes the
// data folder and its own folder in it and writes tolmar.conf there (no helper yet, the fallback refused), the
// elevated repair installs the helper, and the request "up" then runs with that very file. The folder is taken
// over, not moved aside, so no private key is left anywhere else.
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

// The attacker's "up" fails (a configuration wireguard refuses; its fallback refused), and so does
// its next one, which writes its configuration again; the desktop user connects right after, through the
// helper.
TEST_F(LocalAttack, another_users_failed_up_locks_nobody_out) {
    install_helper();
    for (const char* config : {"[Interface]\n", "[Interface]\n# again\n"}) {
        const std::string failed = desktop(attacker, {"up", config});
        EXPECT_TRUE(failed.starts_with("tunnel error: ")) << failed;
    }
    EXPECT_EQ(desktop(desktop_user, {"up", std::string(config_text)}), "ok");
    EXPECT_EQ(handed_to_wireguard(data), std::string(config_text));
    EXPECT_EQ(desktop(desktop_user, {"down"}), "ok");
    EXPECT_FALSE(tunnel_running());
}

// No lock-out: two users' requests at once are both answered; a request right after another user's answer
// goes through within one turn.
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
