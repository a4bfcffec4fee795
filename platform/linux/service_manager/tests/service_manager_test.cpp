// The Linux service manager against a services folder of each test's own, with the wireguard stand-in's
// tunnel service as the service program.
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/service_manager/command_line.h"
#include "platform/linux/service_manager/service_store.h"
#include "platform/linux/service_manager/tests/test_support.h"
#include "platform/service_control.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_for;

// Every right the tests use on a created service; service_query_config is not among them.
constexpr std::uint32_t all_access = service_start | service_stop | service_delete | service_query_status;

class ServiceManager : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the services folder exists when open_sc_manager
    // is called. A small config file is written for the tunnel program to read.
    void SetUp() override {
        auto opened = open_sc_manager(sc_manager_connect | sc_manager_create_service);
        ASSERT_TRUE(opened.has_value());
        manager = std::move(*opened);
        config_file = temp.path() / "tolmar.conf";
        test::write_file(config_file, "[Interface]\nPrivateKey = x\n");
    }

    // A service that runs until it is stopped: the wireguard stand-in's tunnel service.
    ServiceConfig tunnel_config(const std::string& name = "WireGuardTunnel$tolmar") {
        ServiceConfig config;
        config.name = name;
        config.display_name = "test";
        // Both the program path and the config path are quoted, so blanks in the temporary
        // folder's path survive splitting.
        config.binary_path = quote_command_line_argument(std::string(test::stand_ins_dir()) + "/wireguard") +
                             " /tunnelservice " + quote_command_line_argument(config_file.string());
        return config;
    }

    std::uint32_t state(const ServiceHandle& service) {
        auto status = query_service_status(service);
        // A failed query reads as 0, so callers compare against a state and never see the error
        // itself.
        return status ? status->current_state : 0;
    }

    std::uint32_t open_error(const std::string& name) {
        auto service = open_service(manager, name, service_query_status);
        // 0 means the open succeeded; otherwise the error code is returned, so a test compares
        // with an error constant in one expression.
        return service ? 0 : service.error().code;
    }

    // temp is declared before services, so the temporary folder exists when the ServiceRoot is
    // made inside it. Members are destroyed in reverse order, so services goes first.
    test::TempDir temp;
    test::ServiceRoot services{temp.path() / "services"};
    ServiceHandle manager;
    fs::path config_file;
};

TEST_F(ServiceManager, registers_starts_stops_and_deletes) {
    EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), error_service_does_not_exist);
    auto service = create_service(manager, tunnel_config(), all_access);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(state(*service), service_stopped);

    // The same name in other letter case maps to the same lower-case folder, so it reports
    // error_service_exists.
    auto twice = create_service(manager, tunnel_config("wireguardtunnel$TOLMAR"), all_access);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code, error_service_exists);

    ASSERT_TRUE(start_service(*service).has_value());
    // start_service returns before the service reports running, so the state is polled.
    ASSERT_TRUE(wait_for([&] { return state(*service) == service_running; }));
    auto again = start_service(*service);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, error_service_already_running);

    // Names are found without regard to case.
    auto same = open_service(manager, "WIREGUARDTUNNEL$tolmar", service_query_status);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(state(*same), service_running);

    ASSERT_TRUE(control_service(*service, service_control_stop).has_value());
    ASSERT_TRUE(wait_for([&] { return state(*service) == service_stopped; }));
    // A second stop on a stopped service is refused as not active, not ignored.
    auto stopped = control_service(*service, service_control_stop);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, error_service_not_active);

    ASSERT_TRUE(delete_service(*service).has_value());
    EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), error_service_does_not_exist);
    // Deleting a stopped service removes its lower-case folder at once.
    EXPECT_FALSE(fs::exists(services.path() / "wireguardtunnel$tolmar"));
}

TEST_F(ServiceManager, a_running_service_is_deleted_once_it_has_stopped) {
    auto service = create_service(manager, tunnel_config(), all_access);
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(start_service(*service).has_value());
    ASSERT_TRUE(wait_for([&] { return state(*service) == service_running; }));

    // Deleting a running service succeeds but only marks it. The name still opens, and both a
    // second delete and a new create with the same name report marked-for-delete.
    ASSERT_TRUE(delete_service(*service).has_value());
    auto twice = delete_service(*service);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code, error_service_marked_for_delete);
    auto replacement = create_service(manager, tunnel_config(), all_access);
    ASSERT_FALSE(replacement.has_value());
    EXPECT_EQ(replacement.error().code, error_service_marked_for_delete);
    EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), 0u);

    // A shutdown control ends the service here. Once it stops, the record goes away and the name
    // can be created again.
    ASSERT_TRUE(control_service(*service, service_control_shutdown).has_value());
    EXPECT_TRUE(wait_for([&] { return open_error("WireGuardTunnel$tolmar") == error_service_does_not_exist; }));
    EXPECT_TRUE(create_service(manager, tunnel_config(), all_access).has_value());
}

TEST_F(ServiceManager, a_program_that_does_not_connect_fails_to_start) {
    struct Case {
        const char* name;
        std::string binary_path;
        std::uint32_t expected;
    };
    // The first case gives a path to a program that does not exist. The other two run programs
    // that never connect a dispatcher for this record: /bin/true, and the tunnel program with a
    // different config file. Those two end in a request timeout.
    const Case cases[] = {
        {"missing program", (temp.path() / "missing").string(), 2},
        {"program without a dispatcher", "/bin/true", error_service_request_timeout},
        {"dispatcher for another service",
         quote_command_line_argument(std::string(test::stand_ins_dir()) + "/wireguard") + " /tunnelservice " +
             quote_command_line_argument((temp.path() / "other.conf").string()),
         error_service_request_timeout},
    };
    for (const auto& c : cases) {
        ServiceConfig config = tunnel_config();
        config.binary_path = c.binary_path;
        auto service = create_service(manager, config, all_access);
        ASSERT_TRUE(service.has_value()) << c.name;
        auto started = start_service(*service);
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_EQ(started.error().code, c.expected) << c.name;
        // A failed start leaves the record stopped and deletable at once, so the next case can
        // create the same name again.
        EXPECT_EQ(state(*service), service_stopped) << c.name;
        ASSERT_TRUE(delete_service(*service).has_value()) << c.name;
    }
}

TEST_F(ServiceManager, a_service_that_died_reads_as_stopped_and_starts_again) {
    auto service = create_service(manager, tunnel_config(), all_access);
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(start_service(*service).has_value());
    ASSERT_TRUE(wait_for([&] { return state(*service) == service_running; }));
    // reported_pid reads the pid the running service reported. SIGKILL gives the service no chance
    // to report stopping, so the stopped state has to come from the process being gone.
    const long pid = services.reported_pid("wireguardtunnel$tolmar");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] { return state(*service) == service_stopped; }));
    ASSERT_TRUE(start_service(*service).has_value());
    EXPECT_TRUE(wait_for([&] { return state(*service) == service_running; }));
}

TEST_F(ServiceManager, a_record_whose_creation_was_cut_short_is_no_service_and_is_replaced) {
    // What a creator that ended between making the folder and writing the registration leaves behind.
    const fs::path record = services.path() / "wireguardtunnel$tolmar";
    // The empty string leaves a bare folder. "status" also writes a status file with a mode that
    // readers accept, as if the creator had written status before config.
    for (const char* left : {"", "status"}) {
        fs::remove_all(record);
        // 0755 has no group or other write bits, so the folder passes the owner and mode check
        // whatever the umask.
        ASSERT_EQ(::mkdir(record.c_str(), 0755), 0) << left;
        if (*left != '\0') {
            test::write_file(record / left, R"({"current_state":1})");
            ::chmod((record / left).c_str(), 0644);
        }
        // A folder without config is no service, and a create for the same name then succeeds in
        // its place.
        EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), error_service_does_not_exist) << left;
        auto service = create_service(manager, tunnel_config(), all_access);
        ASSERT_TRUE(service.has_value()) << left;
        EXPECT_EQ(state(*service), service_stopped) << left;
        EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), 0u) << left;
        ASSERT_TRUE(delete_service(*service).has_value()) << left;
    }
}

TEST_F(ServiceManager, records_others_may_write_to_are_refused) {
    ASSERT_TRUE(create_service(manager, tunnel_config(), all_access).has_value());
    const fs::path record = services.path() / "wireguardtunnel$tolmar";

    ::chmod(record.c_str(), 0775);
    EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), error_access_denied);
    ::chmod(record.c_str(), 0755);

    // A config owned by uid 65534 fails the owner check, and only a nonzero code is asserted.
    // Giving it back to uid 0 makes it open again.
    ASSERT_EQ(::chown((record / "config").c_str(), 65534, 65534), 0);
    EXPECT_NE(open_error("WireGuardTunnel$tolmar"), 0u);
    ASSERT_EQ(::chown((record / "config").c_str(), 0, 0), 0);
    EXPECT_EQ(open_error("WireGuardTunnel$tolmar"), 0u);

    ::chmod(services.path().c_str(), 0777);
    EXPECT_FALSE(open_sc_manager(sc_manager_connect).has_value());
    ::chmod(services.path().c_str(), 0755);

    // A name with a slash is refused with error_invalid_name.
    ServiceConfig bad = tunnel_config("../escape");
    auto escaped = create_service(manager, bad, all_access);
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().code, error_invalid_name);
}

TEST_F(ServiceManager, starts_only_programs_no_other_user_could_have_replaced) {
    struct Case {
        const char* name;
        mode_t folder_mode;
        gid_t folder_group;
        mode_t program_mode;
        uid_t program_owner;
        bool through_link;      // the folder holds a link to the program, which lies in a folder only root may change
        std::uint32_t expected; // 0: it starts
    };
    // The expected column gives the rule. A folder writable by others, or by a group other than
    // gid 0, refuses the start unless the sticky bit is set. The program must belong to uid 0 and
    // not be writable by others. Through a link, the folder holding the link is judged as well.
    const Case cases[] = {
        {"folder and program only root may change", 0755, 0, 0755, 0, false, 0},
        {"sticky folder every user may write to", 01777, 0, 0755, 0, false, 0},
        {"folder root's group may write to", 0775, 0, 0755, 0, false, 0},
        {"folder other users may write to", 0777, 0, 0755, 0, false, error_access_denied},
        {"folder another group may write to", 0775, 65534, 0755, 0, false, error_access_denied},
        {"program other users may write to", 0755, 0, 0757, 0, false, error_access_denied},
        {"program of another user", 0755, 0, 0755, 65534, false, error_access_denied},
        {"link in a folder only root may change", 0755, 0, 0755, 0, true, 0},
        {"link in a folder other users may write to", 0777, 0, 0755, 0, true, error_access_denied},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets fresh folders named by its index, so no program or mode carries over
        // between cases. With a link, the program lies in realN and binN holds only the link.
        const fs::path folder = temp.path() / ("bin" + std::to_string(index));
        const fs::path real = c.through_link ? temp.path() / ("real" + std::to_string(index)) : folder;
        ++index;
        const fs::path program = real / "wireguard";
        test::copy_program(std::string(test::stand_ins_dir()) + "/wireguard", program);
        if (c.through_link) {
            fs::create_directories(folder);
            fs::create_symlink(program, folder / "wireguard");
        }
        ASSERT_EQ(::chown(folder.c_str(), 0, c.folder_group), 0) << c.name;
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0) << c.name;
        ASSERT_EQ(::chmod(program.c_str(), c.program_mode), 0) << c.name;
        ASSERT_EQ(::chown(program.c_str(), c.program_owner, 0), 0) << c.name;
        ServiceConfig config = tunnel_config();
        config.binary_path = quote_command_line_argument((folder / "wireguard").string()) + " /tunnelservice " +
                             quote_command_line_argument(config_file.string());
        auto service = create_service(manager, config, all_access);
        ASSERT_TRUE(service.has_value()) << c.name;
        auto started = start_service(*service);
        // A successful start counts as 0, so it compares with the expected column in one check.
        EXPECT_EQ(started ? 0u : started.error().code, c.expected) << c.name;
        if (started) {
            ASSERT_TRUE(wait_for([&] { return state(*service) == service_running; })) << c.name;
            ASSERT_TRUE(control_service(*service, service_control_stop).has_value()) << c.name;
            ASSERT_TRUE(wait_for([&] { return state(*service) == service_stopped; })) << c.name;
        } else {
            EXPECT_EQ(state(*service), service_stopped) << c.name;
        }
        ASSERT_TRUE(delete_service(*service).has_value()) << c.name;
        // Removal may finish only after the service has stopped, so the name is polled until it is
        // gone before the next case reuses it.
        ASSERT_TRUE(wait_for([&] { return open_error("WireGuardTunnel$tolmar") == error_service_does_not_exist; }))
            << c.name;
    }
}

// The registered command line is given as it was registered; a registration that stands but cannot be trusted
// is refused, never taken for no service.
TEST_F(ServiceManager, tells_the_command_line_a_service_is_registered_with) {
    const ServiceConfig config = tunnel_config();
    ASSERT_TRUE(create_service(manager, config, all_access).has_value());
    // A handle opened with service_query_config gets back the binary path exactly as registered,
    // quotes included.
    auto service = open_service(manager, "WireGuardTunnel$tolmar", service_query_config);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(query_service_binary_path(*service), config.binary_path);

    auto without_right = open_service(manager, "WireGuardTunnel$tolmar", service_query_status);
    ASSERT_TRUE(without_right.has_value());
    auto refused = query_service_binary_path(*without_right);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, error_access_denied);

    const fs::path record = services.path() / "wireguardtunnel$tolmar";
    // A config that others may write to is refused as access denied while it exists, not reported
    // as a missing service.
    ASSERT_EQ(::chmod((record / "config").c_str(), 0666), 0);
    auto untrusted = query_service_binary_path(*service);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().code, error_access_denied);
    ASSERT_EQ(::chmod((record / "config").c_str(), 0644), 0);

    // A second handle opened only for delete removes the record, and the first handle then finds
    // no service.
    auto deleting = open_service(manager, "WireGuardTunnel$tolmar", service_delete);
    ASSERT_TRUE(deleting.has_value());
    ASSERT_TRUE(delete_service(*deleting).has_value());
    auto gone = query_service_binary_path(*service);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, error_service_does_not_exist);
}

TEST_F(ServiceManager, other_users_may_query_but_not_change_or_control) {
    auto service = create_service(manager, tunnel_config(), all_access);
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(start_service(*service).has_value());
    ASSERT_TRUE(wait_for([&] { return state(*service) == service_running; }));
    // Group and others get read and search on the temporary folder, so the child running as
    // another user can reach the services folder inside it.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);

    // In a child process that has given up root: each step's outcome as its exit code.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each failed step exits with its own code from 100 up, so the parent's one check on the exit
    // status names the step. _exit skips atexit handlers and test teardown in the child.
    if (child == 0) {
        // setgid has to come first: once setuid gives up root, the process can no longer change
        // its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        auto connect = open_sc_manager(sc_manager_connect);
        if (!connect) {
            ::_exit(101);
        }
        auto query = open_service(*connect, "WireGuardTunnel$tolmar", service_query_status);
        if (!query || !query_service_status(*query) || query_service_status(*query)->current_state != service_running) {
            ::_exit(102);
        }
        auto stop = open_service(*connect, "WireGuardTunnel$tolmar", service_stop);
        // The stop right is refused when the service is opened, before any control is sent.
        if (stop || stop.error().code != error_access_denied) {
            ::_exit(103);
        }
        // Even an interrogate control, sent through the handle opened for query, is refused for
        // this user.
        auto interrogate = control_service(*query, service_control_interrogate);
        if (interrogate || interrogate.error().code != error_access_denied) {
            ::_exit(104);
        }
        auto create = open_sc_manager(sc_manager_connect | sc_manager_create_service);
        if (create || create.error().code != error_access_denied) {
            ::_exit(105);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing the child tried stopped the service.
    EXPECT_EQ(state(*service), service_running);
}

// Runs `body` in a child process that has given up root for the user `nobody`; its exit code (0: it returned
// true). `ready` tells the parent when the child has done its part; the child stays until `hold` closes.
struct Child {
    // With pid -1 the destructor does nothing.
    pid_t pid = -1;
    int ready = -1; // read end: one byte once the child is ready
    int hold = -1;  // write end: closing it lets the child end

    static Child start(const std::function<bool()>& body) {
        int ready_pipe[2];
        int hold_pipe[2];
        if (::pipe(ready_pipe) != 0 || ::pipe(hold_pipe) != 0) {
            return {};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready_pipe[0]);
            ::close(hold_pipe[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(100);
            }
            // body runs as uid and gid 65534, so any open it tries is checked as that user.
            const bool ok = body();
            const char byte = ok ? 'y' : 'n';
            // One byte carries the outcome. The child then keeps its descriptors open, including
            // any lock taken in body, until the parent closes hold or 30 s pass.
            [[maybe_unused]] auto n = ::write(ready_pipe[1], &byte, 1);
            pollfd until_closed{hold_pipe[0], POLLIN, 0};
            ::poll(&until_closed, 1, 30'000);
            ::_exit(ok ? 0 : 1);
        }
        ::close(ready_pipe[1]);
        ::close(hold_pipe[0]);
        // The parent keeps the read end of ready and the write end of hold. It closed its copies
        // of the other ends, so end-of-file and hangup reach the right side.
        return Child{pid, ready_pipe[0], hold_pipe[1]};
    }

    // Whether the child has done its part and it succeeded.
    bool succeeded() const {
        pollfd entry{ready, POLLIN, 0};
        char byte = 0;
        // Waits up to 10 s for the byte; a timeout, a closed pipe with no byte, or 'n' all give
        // false.
        return ::poll(&entry, 1, 10'000) == 1 && ::read(ready, &byte, 1) == 1 && byte == 'y';
    }

    ~Child() {
        if (pid > 0) {
            ::close(hold);
            ::close(ready);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// Another user must not be able to stall the manager by holding its lock: the lock file is for root and the
// owner of the services folder alone, and one that others could open (an old one, say) is replaced first.
TEST_F(ServiceManager, other_users_cannot_hold_the_manager_lock) {
    // 0755 lets the other user reach the services folder, while only the owner can change the
    // temporary folder.
    fs::permissions(temp.path(), fs::perms(0755));
    auto service = create_service(manager, tunnel_config(), all_access);
    ASSERT_TRUE(service.has_value());
    const fs::path lock = services.path() / ".lock";
    struct stat info {};
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    // The lock file created by create_service has mode 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    {
        // This child only tries to open the lock file and must be refused with EACCES. Its scope
        // ends, and the child is reaped before the next part.
        Child holder = Child::start([&] {
            const int fd = ::open(lock.c_str(), O_RDONLY);
            return fd < 0 && errno == EACCES;
        });
        EXPECT_TRUE(holder.succeeded()) << "another user opened the lock file";
    }

    // An old lock file that all could read, opened and locked by another user who keeps it.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    Child holder = Child::start([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(holder.succeeded());
    const auto started = std::chrono::steady_clock::now();
    // delete_service has to finish well inside lock_wait. lock_manager unlinks the too-open file
    // and locks a fresh one, so the child's lock no longer counts.
    ASSERT_TRUE(delete_service(*service).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, service_store::lock_wait);
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    // The replacement file is back to mode 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ServiceManager, a_lock_held_past_the_bound_is_a_clear_failure) {
    // The first lock stays held through the Fd inside held. A second call with a 200 ms wait must
    // fail as locked, after at least that long.
    auto held = service_store::lock_manager(services.path());
    ASSERT_TRUE(held.has_value());
    const auto started = std::chrono::steady_clock::now();
    auto waited = service_store::lock_manager(services.path(), true, 200ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().code, error_service_database_locked);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    *held = service_store::Fd();
    EXPECT_TRUE(service_store::lock_manager(services.path(), true, 200ms).has_value());
}

TEST(ServiceDispatcher, refuses_a_program_the_manager_did_not_start) {
    // Run straight from the test, with no manager having started it, the dispatcher fails to
    // connect with the error code and text shown. Registering a handler then fails as well.
    auto run = start_service_ctrl_dispatcher("WireGuardTunnel$tolmar", [](std::vector<std::string>) {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().code, error_failed_service_controller_connect);
    EXPECT_EQ(run.error().text(), "IO error in winapi call");
    EXPECT_FALSE(register_service_ctrl_handler_ex(
                     "WireGuardTunnel$tolmar", [](std::uint32_t, std::uint32_t, void*, void*) { return 0u; }, nullptr)
                     .has_value());
}

} // namespace
} // namespace tolmar
