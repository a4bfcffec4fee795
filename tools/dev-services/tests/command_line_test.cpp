// The program as scripts use it: the one announced line, the ports it names, a taken port, and SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

template <typename Predicate> bool wait_for(Predicate&& predicate, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The program as a child process with its standard output on a pipe; killed and reaped if still running.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        args.insert(args.begin(), DEV_SERVICES_PROGRAM);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, DEV_SERVICES_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }

    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) const { kill(pid_, number); }

    // Everything written before the first line feed, or nothing when the deadline passes or output ends first.
    std::optional<std::string> first_line(std::chrono::milliseconds deadline = 10s) const {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char c;
            if (read(out_, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    // The exit status once the program has ended within the deadline (-1 for a death by signal).
    std::optional<int> exit_status(std::chrono::milliseconds deadline = 10s) {
        wait_for(
            [this] {
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                }
                return status_.has_value();
            },
            deadline);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

// The two ports of the announced line, or nothing when the line has another form.
std::optional<std::pair<int, int>> announced_ports(const std::string& line) {
    static const std::regex form(R"(accounts=http://127\.0\.0\.1:(\d+) relay=http://127\.0\.0\.1:(\d+))");
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
        return std::nullopt;
    }
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

TEST(DevServicesProgram, announces_both_services_answers_there_and_stops_on_sigterm) {
    Program program({"--accounts-port", "0", "--relay-port", "0"});
    ASSERT_TRUE(program.started());
    const auto line = program.first_line();
    ASSERT_TRUE(line);
    const auto ports = announced_ports(*line);
    ASSERT_TRUE(ports) << *line;

    httplib::Client accounts("127.0.0.1", ports->first);
    accounts.set_connection_timeout(5);
    accounts.set_read_timeout(10);
    const auto created = accounts.Post("/v1/accounts");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    httplib::Client relay("127.0.0.1", ports->second);
    relay.set_connection_timeout(5);
    relay.set_read_timeout(10);
    const auto servers = relay.Get("/v1/servers");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->status, 200);

    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_status(), 0);
}

// Scripts stop the program as soon as they have read its line: that stop must end it every time.
TEST(DevServicesProgram, a_stop_right_after_the_announcement_ends_it_every_time) {
    for (int round = 0; round < 100; ++round) {
        Program program({});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.first_line()) << "round " << round;
        program.signal(SIGTERM);
        ASSERT_EQ(program.exit_status(), 0) << "round " << round;
    }
}

TEST(DevServicesProgram, refuses_a_taken_port_and_a_bad_command_line) {
    Program first({});
    ASSERT_TRUE(first.started());
    const auto line = first.first_line();
    ASSERT_TRUE(line);
    const auto ports = announced_ports(*line);
    ASSERT_TRUE(ports) << *line;

    Program second({"--accounts-port", std::to_string(ports->first)});
    EXPECT_EQ(second.exit_status(), 1);
    Program bad({"--relay-port", "65536"});
    EXPECT_EQ(bad.exit_status(), 2);

    first.signal(SIGINT);
    EXPECT_EQ(first.exit_status(), 0);
}

} // namespace
