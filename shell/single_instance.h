// SingleInstanceGuard: at most one running instance per application identifier and user.
//
// Windows: the first launch creates the named pipe \\.\pipe\<identifier>.<the user's SID>, its first instance,
// open to that user alone; a later launch checks that the pipe's server runs as the same user, lets it take the
// foreground, writes its handover and ends. The running instance reads handovers on a thread of the guard's and
// drops those of other users.
//
// Linux: the first launch
// listens on a Unix socket in a folder only the user can enter, named after the identifier and the user id, in
// $XDG_RUNTIME_DIR, else in the user's /run/user folder when the system made one, else in /tmp; when another
// user has taken that name in /tmp, in a private folder of the user's beside it. A later launch connects, hands
// over its working folder and arguments, and ends. The running instance accepts handovers only from peers of
// its own user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/outcome.h"

namespace tolmar::shell {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// {"cwd": ..., "args": [...]}; none for anything else.
std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(const std::string& text);

class SingleInstanceGuard {
public:
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Tries to hand `mine` to a running instance. Returns null when a running instance took it over (the caller
    // then ends), else the guard of this, now the first, instance. Fails when the user's own socket folder is open
    // to others or the socket cannot listen.
    [[nodiscard]] static Outcome<std::unique_ptr<SingleInstanceGuard>> acquire(std::string_view identifier,
                                                                               const Handover& mine);

#ifdef _WIN32
    // Starts the thread that reads handovers and hands each to `deliver`, on that thread.
    void start_listening(std::function<void(Handover)> deliver);
    // Ends that thread and waits for it; idempotent.
    void stop_listening();

    static std::wstring pipe_name(std::string_view identifier);

private:
    struct State;
    explicit SingleInstanceGuard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
#else
    // The listening socket, non-blocking; readable when a later launch connects.
    int fd() const {
        return fd_;
    }
    // Accepts every waiting connection and reads its handover; connections from other users, and messages that
    // are not a handover, are dropped.
    std::vector<Handover> accept_pending();

    // Where the socket is when nobody else has taken the folder's name.
    static std::filesystem::path socket_path(std::string_view identifier);

private:
    SingleInstanceGuard(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
#endif
};

} // namespace tolmar::shell
