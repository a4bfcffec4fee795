/*
 * Keeps one running instance per user for each identifier, using a named pipe whose name and
 * access list are tied to the user's SID. The first launch creates the pipe and gets a guard.
 * Later launches connect, check that the server runs as the same user, write their encoded
 * handover, and get an empty guard back. After start_listening, a thread accepts one connection at
 * a time, checks the client's user, reads the text, decodes it and passes it to deliver on that
 * thread. stop_listening, which the destructor also runs, sets the flag, wakes the thread and
 * waits for it to end.
 */
#include "shell/single_instance.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "shell/windows/text.h"

namespace tolmar::shell {

namespace {

// Largest handover accepted. It is also the pipe's inbound buffer size.
constexpr DWORD max_handover_bytes = 1 << 20;
constexpr DWORD connect_wait_ms = 3000;

// Deleter for memory that the SID and security-descriptor conversions allocate, freed with
// LocalFree.
struct LocalFree_ {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Move-only owner of a kernel handle. Both null and INVALID_HANDLE_VALUE count as empty, because
// CreateFileW and CreateNamedPipeW report failure with the latter while OpenProcess and
// CreateThread use null.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) {
        if (valid()) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// The SID of the user a process runs as, as SDDL text; empty when it cannot be read.
std::wstring process_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        return {};
    }
    Handle token(raw);
    DWORD size = 0;
    // The first call passes no buffer only to learn the size needed; a size still 0 means the
    // token could not be queried.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    // The SDDL text is copied into the returned wstring, and the LocalAlloc'd original is freed on
    // scope exit.
    std::unique_ptr<wchar_t, LocalFree_> owned(text);
    return owned.get();
}

std::wstring own_user() {
    return process_user(GetCurrentProcess());
}

// Whether process `id` runs as this user.
bool runs_as_this_user(DWORD id) {
    // A process that cannot be opened is treated as another user's.
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process.valid()) {
        return false;
    }
    auto user = process_user(process.get());
    // An empty SID never matches, even when own_user is empty as well.
    return !user.empty() && user == own_user();
}

// Writes in chunks of at most 64 KiB. A write that reports 0 bytes counts as failure, so the loop
// cannot spin.
bool write_all(HANDLE pipe, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD written = 0;
        auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 65536));
        if (!WriteFile(pipe, data.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace

// Shared by the guard and the listener thread. stopping is atomic because the UI thread sets it
// while the listener reads it.
struct SingleInstanceGuard::State {
    std::wstring name;
    Handle pipe;
    std::atomic<bool> stopping{false};
    std::function<void(Handover)> deliver;
    Handle listener;

    static DWORD WINAPI listen(void* self) {
        static_cast<State*>(self)->serve();
        return 0;
    }
    void serve();
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    stop_listening();
}

// Appending the SID gives each user a distinct name, e.g. \\.\pipe\<identifier>.<SID>.
std::wstring SingleInstanceGuard::pipe_name(std::string_view identifier) {
    return L"\\\\.\\pipe\\" + to_wide(identifier) + L"." + own_user();
}

Outcome<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(std::string_view identifier,
                                                                           const Handover& mine) {
    // Both the pipe name and its access list need the SID, so an unreadable one fails here.
    std::wstring user = own_user();
    if (user.empty()) {
        return shell_error("cannot read the user's identity: " + windows_error_text(GetLastError()));
    }
    std::wstring name = pipe_name(identifier);
    // Only this user may open the pipe (and the system, which may anyway).
    std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return shell_error("cannot describe the instance channel's access: " + windows_error_text(GetLastError()));
    }
    std::unique_ptr<void, LocalFree_> owned_descriptor(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};

    // Either end may lose a race with another launch; a few rounds settle it.
    for (int round = 0; round < 5; ++round) {
        // Connecting comes first: if a server is already listening, this launch hands over instead
        // of serving.
        Handle client(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (client.valid()) {
            ULONG server = 0;
            // The handover is never written to a server running as another user.
            if (!GetNamedPipeServerProcessId(client.get(), &server) || !runs_as_this_user(server)) {
                return shell_error("the instance channel " + from_wide(name) + " belongs to another user");
            }
            // The running instance is to bring its window to the front, which the system allows it only now.
            AllowSetForegroundWindow(server);
            // Success returns an empty guard: this launch holds no pipe.
            if (write_all(client.get(), encode_handover(mine))) {
                FlushFileBuffers(client.get());
                return std::unique_ptr<SingleInstanceGuard>();
            }
            return shell_error("cannot hand over to the running instance: " + windows_error_text(GetLastError()));
        }
        DWORD error = GetLastError();
        // Busy means the only pipe instance is serving another client; wait up to 3 s, then retry
        // the round.
        if (error == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(name.c_str(), connect_wait_ms);
            continue;
        }
        // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when the name already exists, so two
        // launches cannot both become the server. There is one instance, inbound only, with remote
        // clients refused.
        Handle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                     max_handover_bytes, 0, &attributes));
        if (pipe.valid()) {
            auto state = std::make_unique<State>();
            state->name = name;
            state->pipe = std::move(pipe);
            return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(std::move(state)));
        }
        error = GetLastError();
        // Only access-denied or busy means the name is taken; any other error ends acquire.
        if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) {
            return shell_error("cannot open the instance channel: " + windows_error_text(error));
        }
        // Someone has the name: a launch of ours that just started listening (then the next round connects),
        // or another user (then it never opens to us).
        WaitNamedPipeW(name.c_str(), connect_wait_ms);
    }
    // Reached after five rounds with neither a connection nor a pipe of its own.
    return shell_error("the instance channel " + from_wide(name) + " is held by a program that does not answer");
}

// A second call while a listener exists is a no-op, and its deliver is dropped.
void SingleInstanceGuard::start_listening(std::function<void(Handover)> deliver) {
    if (state_->listener.valid()) {
        return;
    }
    state_->deliver = std::move(deliver);
    // The thread gets the raw State pointer, so state_ must outlive it; stop_listening waits for
    // the thread before the state can go.
    state_->listener.reset(CreateThread(nullptr, 0, State::listen, state_.get(), 0, nullptr));
}

void SingleInstanceGuard::State::serve() {
    while (!stopping) {
        // ERROR_PIPE_CONNECTED means a client connected before this call, and it counts as
        // connected. Other failures disconnect and retry unless stopping.
        BOOL connected = ConnectNamedPipe(pipe.get(), nullptr);
        if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) {
            if (stopping) {
                break;
            }
            DisconnectNamedPipe(pipe.get());
            continue;
        }
        // A connection after stopping is set is stop_listening's wake-up, not a handover.
        if (stopping) {
            DisconnectNamedPipe(pipe.get());
            break;
        }
        ULONG client = 0;
        // A client of another user gets nothing read and is disconnected.
        bool ours = GetNamedPipeClientProcessId(pipe.get(), &client) && runs_as_this_user(client);
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        // Reads until the writer closes (ReadFile fails or returns 0). Reading stops once text
        // passes the cap, e.g. 1 MiB plus at most one 4096-byte chunk, and that text is then
        // dropped.
        while (ours && text.size() <= max_handover_bytes &&
               ReadFile(pipe.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            text.append(buffer, read);
        }
        DisconnectNamedPipe(pipe.get());
        if (!ours || text.size() > max_handover_bytes) {
            continue;
        }
        if (auto handover = decode_handover(text)) {
            // deliver runs on the listener thread, not the UI thread.
            deliver(std::move(*handover));
        }
    }
}

void SingleInstanceGuard::stop_listening() {
    // Does nothing for a guard whose state was never created or that never started listening.
    if (!state_ || !state_->listener.valid()) {
        return;
    }
    state_->stopping = true;
    // The listener waits in ConnectNamedPipe or ReadFile: a connection of our own wakes the first, cancelling
    // its I/O the second. Repeated until it has ended, as it may not have reached either call yet.
    while (WaitForSingleObject(state_->listener.get(), 0) != WAIT_OBJECT_0) {
        CancelSynchronousIo(state_->listener.get());
        Handle wake(CreateFileW(state_->name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        wake.reset();
        // Each round gives the listener up to 100 ms to see stopping before waking it again.
        WaitForSingleObject(state_->listener.get(), 100);
    }
    state_->listener.reset();
}

} // namespace tolmar::shell
