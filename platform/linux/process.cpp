// Child processes on Linux: posix_spawn with every descriptor of ours close-on-exec, standard input from
// /dev/null and both outputs read through one poll loop, so a child that fills one pipe never blocks on it.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolmar {
namespace {

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

tl::expected<Pipe, OsError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return tl::unexpected(OsError::from_errno(errno));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnSetup() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributes_ready) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

// A descriptor that becomes readable when the child ends, when the kernel offers one.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return Fd(static_cast<int>(fd));
    }
#else
    (void)pid;
#endif
    return Fd();
}

// Reads what is available from `fd` into `out`. Returns false once the pipe is at its end or broken.
bool read_available(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        return false; // end of file or a read error
    }
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return -1;
}

} // namespace

OsError OsError::last() {
    return from_errno(errno);
}

OsError OsError::timed_out() {
    return from_errno(ETIMEDOUT);
}

tl::expected<ProcessOutput, OsError> run_process(const std::filesystem::path& program,
                                                 std::span<const std::string> args, const ProcessOptions& options) {
    const std::string program_text = program.native();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    Pipe out_pipe;
    Pipe err_pipe;
    if (options.capture_output) {
        auto made_out = make_pipe();
        if (!made_out) {
            return tl::unexpected(made_out.error());
        }
        auto made_err = make_pipe();
        if (!made_err) {
            return tl::unexpected(made_err.error());
        }
        out_pipe = std::move(*made_out);
        err_pipe = std::move(*made_err);
    }

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
        return tl::unexpected(OsError::from_errno(rc));
    }
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
        return tl::unexpected(OsError::from_errno(rc));
    }
    setup.attributes_ready = true;

    // The child starts with default signal handling and an empty signal mask, whatever this process has set.
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && options.capture_output) {
        // dup2 clears close-on-exec on the child's copies; the originals close at exec.
        rc = posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), STDOUT_FILENO);
        if (rc == 0) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), STDERR_FILENO);
        }
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (rc == 0) {
            rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
    }
    if (rc != 0) {
        return tl::unexpected(OsError::from_errno(rc));
    }

    // A bare name is looked up on PATH; anything with a separator is taken as a path.
    const bool bare_name = program_text.find('/') == std::string::npos;
    pid_t pid = -1;
    rc = bare_name ? posix_spawnp(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                   : posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) {
        return tl::unexpected(OsError::from_errno(rc));
    }

    out_pipe.write.reset();
    err_pipe.write.reset();
    for (Fd* fd : {&out_pipe.read, &err_pipe.read}) {
        if (fd->valid()) {
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        }
    }

    ProcessOutput output;
    Fd pidfd = open_pidfd(pid);
    const auto started = std::chrono::steady_clock::now();
    bool reaped = false;
    int status = 0;
    bool timed_out = false;

    auto try_reap = [&] {
        if (reaped) {
            return;
        }
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
        }
    };

    // Read until both pipes are at their end. The child's end also ends the reading: whatever it wrote is in the
    // pipes then, and a grandchild that inherited the pipes must not keep this call waiting.
    while (out_pipe.read.valid() || err_pipe.read.valid()) {
        int wait_ms = -1;
        if (options.timeout) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            auto left = *options.timeout - elapsed;
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60));
        }
        if (!pidfd.valid()) {
            wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
        }

        pollfd fds[3];
        nfds_t count = 0;
        int out_index = -1;
        int err_index = -1;
        int pid_index = -1;
        if (out_pipe.read.valid()) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out_pipe.read.get(), POLLIN, 0};
        }
        if (err_pipe.read.valid()) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err_pipe.read.get(), POLLIN, 0};
        }
        if (pidfd.valid()) {
            pid_index = static_cast<int>(count);
            fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        if (out_index >= 0 && fds[out_index].revents != 0 && !read_available(out_pipe.read.get(), output.stdout_data)) {
            out_pipe.read.reset();
        }
        if (err_index >= 0 && fds[err_index].revents != 0 && !read_available(err_pipe.read.get(), output.stderr_data)) {
            err_pipe.read.reset();
        }
        if (pid_index >= 0 && fds[pid_index].revents != 0) {
            try_reap();
        } else if (!pidfd.valid()) {
            try_reap();
        }
        if (reaped) {
            if (out_pipe.read.valid()) {
                read_available(out_pipe.read.get(), output.stdout_data);
            }
            if (err_pipe.read.valid()) {
                read_available(err_pipe.read.get(), output.stderr_data);
            }
            break;
        }
    }
    out_pipe.read.reset();
    err_pipe.read.reset();

    if (!reaped && options.timeout && !timed_out) {
        // Outputs closed before the end: wait for the end within what is left of the time-out.
        while (!reaped) {
            try_reap();
            if (reaped) {
                break;
            }
            if (std::chrono::steady_clock::now() - started >= *options.timeout) {
                timed_out = true;
                break;
            }
            if (pidfd.valid()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *options.timeout - (std::chrono::steady_clock::now() - started));
                pollfd fd{pidfd.get(), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            } else {
                ::usleep(10'000);
            }
        }
    }
    if (timed_out && !reaped) {
        ::kill(pid, SIGKILL);
    }
    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    output.exit_code = timed_out ? -1 : exit_code_of(status);
    output.timed_out = timed_out;
    return output;
}

} // namespace tolmar
