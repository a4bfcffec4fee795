// Child processes on Windows: CreateProcessW with a command line quoted by the C runtime's rules, standard
// input from NUL, and both outputs read through overlapped named pipes in one wait loop, so a child that fills
// one pipe never blocks on it. The child inherits exactly its three standard handles.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <windows.h>

#include "platform/random_name.h"
#include "platform/windows/win32.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

tl::unexpected<OsError> failure(DWORD code) {
    return tl::unexpected(win32::os_error(code));
}

// Inheritable handles exist only while this is held, so that a child started on another thread at the same
// moment cannot inherit the ends of our pipes (and keep them open after our child has ended).
std::mutex inheritable_handles;

// One argument as the C runtime's command-line parser gives it back: as it is when it holds no blank, tab,
// line feed, vertical tab or double quote and is not empty; otherwise in double quotes, with backslashes
// doubled where they come before a quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program's name comes first; the runtime reads it up to the next blank, or between two quotes without
// any escapes (a file name holds no quote).
void append_program(std::wstring& line, std::wstring_view program) {
    const bool needs_quotes = program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos;
    if (needs_quotes) {
        line += L'"';
    }
    line += program;
    if (needs_quotes) {
        line += L'"';
    }
}

bool is_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program to start: a path as given; a bare name looked up in the folders of PATH only, with ".exe"
// added when it has no extension. CreateProcessW's own search would also look in the current folder and in
// our program's folder, where anyone who can write there could put a program of that name.
tl::expected<fs::path, OsError> resolve_program(const fs::path& program) {
    const std::wstring& text = program.native();
    if (program.has_root_name() || program.has_root_directory() || text.find_first_of(L"\\/") != std::wstring::npos) {
        return program;
    }
    fs::path name = program;
    if (!name.has_extension()) {
        name += L".exe";
    }
    std::wstring search(32768, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", search.data(), static_cast<DWORD>(search.size()));
    search.resize(length < search.size() ? length : 0);
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(L';', start);
        if (end == std::wstring::npos) {
            end = search.size();
        }
        std::wstring folder = search.substr(start, end - start);
        folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            if (is_file(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return failure(ERROR_FILE_NOT_FOUND);
}

// A security descriptor whose access list lets this process's user alone open an object: the output pipes get
// it, so another user can neither open a pipe before the child does nor read what the child writes.
class OwnerOnlyAccess {
public:
    tl::expected<void, OsError> make() {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            return failure(::GetLastError());
        }
        const Handle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        user_.assign(size + sizeof(void*), 0);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
            return failure(::GetLastError());
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
        acl_.assign(acl_size + sizeof(DWORD), 0);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            return failure(::GetLastError());
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// One output of the child: the read end (ours, overlapped) of a pipe whose write end the child gets.
class OutputReader {
public:
    OutputReader() = default;
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { close(); }

    // Makes the pipe; `child_end` receives the inheritable write end.
    tl::expected<void, OsError> open(Handle& child_end, std::string& out) {
        // A random name, one instance that must be the first of that name, no remote clients, and an access
        // list of this user alone.
        OwnerOnlyAccess access;
        if (auto made = access.make(); !made) {
            return made;
        }
        const std::wstring name = L"\\\\.\\pipe\\tolmar-process-" + win32::to_wide_lossy(random_name_part());
        pipe_.reset(::CreateNamedPipeW(name.c_str(),
                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, static_cast<DWORD>(buffer_.size()), 0, access.attributes()));
        if (!pipe_) {
            return failure(::GetLastError());
        }
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) {
            return failure(::GetLastError());
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        child_end.reset(
            ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!child_end) {
            return failure(::GetLastError());
        }
        // The only instance is ours to read, connected to the end just opened.
        OVERLAPPED connect{};
        connect.hEvent = event_.get();
        if (!::ConnectNamedPipe(pipe_.get(), &connect)) {
            const DWORD code = ::GetLastError();
            DWORD ignored = 0;
            // A connection still under way ends at once, the other end being open; it is waited for, since
            // `connect` must outlive it.
            if (code == ERROR_IO_PENDING && !::GetOverlappedResult(pipe_.get(), &connect, &ignored, TRUE)) {
                return failure(::GetLastError());
            }
            if (code != ERROR_PIPE_CONNECTED && code != ERROR_IO_PENDING) {
                return failure(code);
            }
        }
        out_ = &out;
        open_ = true;
        return {};
    }

    bool is_open() const { return open_; }
    HANDLE event() const { return event_.get(); }

    // Issues the next read.
    void start() {
        if (!open_) {
            return;
        }
        ::ResetEvent(event_.get());
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        // Whether it completes at once or later, the event tells; only a failure to start ends the output.
        if (!::ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            end();
            return;
        }
        pending_ = true;
    }

    // Takes a finished read (its event is set) and issues the next one.
    void collect() {
        if (!pending_) {
            return;
        }
        DWORD n = 0;
        if (::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
            pending_ = false;
            out_->append(buffer_.data(), n);
            start();
        } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
            pending_ = false;
            end(); // the write end is closed everywhere (ERROR_BROKEN_PIPE) or the pipe failed
        }
    }

    // After the child has ended: takes what it left in the pipe, then stops reading. Whatever the child wrote
    // is in the pipe by now; a process it started may still hold the write end, and is not waited for.
    void drain() {
        while (open_) {
            collect();
            if (!open_ || !pending_) {
                continue;
            }
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
                end();
                return;
            }
            ::WaitForSingleObject(event_.get(), 100);
        }
    }

    void close() { end(); }

private:
    void end() {
        if (pending_) {
            // Cancel the read under way and wait for its end: the buffer must outlive it. A read that was
            // completed in the meantime still counts.
            ::CancelIoEx(pipe_.get(), &overlapped_);
            DWORD n = 0;
            if (::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE) && out_ != nullptr) {
                out_->append(buffer_.data(), n);
            }
            pending_ = false;
        }
        open_ = false;
        pipe_.reset();
    }

    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::string* out_ = nullptr;
    bool open_ = false;
    bool pending_ = false;
};

// The attribute list that limits what the child inherits to its standard handles.
class InheritedHandles {
public:
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size != 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            initialised_ = true;
            ready_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
        }
    }
    ~InheritedHandles() {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        }
    }

    // None when the system could not make the list; the child then inherits every inheritable handle, which
    // the lock above keeps to its own three.
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return ready_ ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()) : nullptr;
    }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    bool ready_ = false;
};

} // namespace

OsError OsError::last() {
    return win32::last_os_error();
}

OsError OsError::timed_out() {
    return win32::os_error(WAIT_TIMEOUT);
}

tl::expected<ProcessOutput, OsError> run_process(const fs::path& program, std::span<const std::string> args,
                                                 const ProcessOptions& options) {
    auto resolved = resolve_program(program);
    if (!resolved) {
        return tl::unexpected(resolved.error());
    }
    std::wstring command_line;
    append_program(command_line, resolved->native());
    for (const auto& arg : args) {
        command_line += L' ';
        append_argument(command_line, win32::to_wide_lossy(arg));
    }

    ProcessOutput output;
    OutputReader out_reader;
    OutputReader err_reader;
    PROCESS_INFORMATION started{};
    {
        std::lock_guard lock(inheritable_handles);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!null_device) {
            return failure(::GetLastError());
        }
        Handle out_end;
        Handle err_end;
        std::vector<HANDLE> inherited{null_device.get()};
        if (options.capture_output) {
            if (auto opened = out_reader.open(out_end, output.stdout_data); !opened) {
                return tl::unexpected(opened.error());
            }
            if (auto opened = err_reader.open(err_end, output.stderr_data); !opened) {
                return tl::unexpected(opened.error());
            }
            inherited.push_back(out_end.get());
            inherited.push_back(err_end.get());
        }
        InheritedHandles handle_list(inherited);

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_device.get();
        startup.StartupInfo.hStdOutput = options.capture_output ? out_end.get() : null_device.get();
        startup.StartupInfo.hStdError = options.capture_output ? err_end.get() : null_device.get();
        DWORD flags = options.no_console_window ? CREATE_NO_WINDOW : 0;
        if (handle_list.list() != nullptr) {
            startup.lpAttributeList = handle_list.list();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            startup.StartupInfo.cb = sizeof startup.StartupInfo;
        }
        if (!::CreateProcessW(resolved->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                              &startup.StartupInfo, &started)) {
            return failure(::GetLastError());
        }
        // The child's ends close here, so that our reads end when the child's copies do.
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);

    out_reader.start();
    err_reader.start();
    const auto begun = std::chrono::steady_clock::now();
    bool exited = false;
    bool timed_out = false;
    for (;;) {
        DWORD wait_ms = INFINITE;
        if (options.timeout) {
            const auto left = *options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - begun);
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<DWORD>(std::min<long long>(left.count(), 60LL * 60 * 1000));
        }
        // The process comes first, so that a stream of output cannot hide the child's end.
        HANDLE waits[3] = {process.get(), nullptr, nullptr};
        OutputReader* readers[3] = {nullptr, nullptr, nullptr};
        DWORD count = 1;
        for (OutputReader* reader : {&out_reader, &err_reader}) {
            if (reader->is_open()) {
                readers[count] = reader;
                waits[count++] = reader->event();
            }
        }
        const DWORD rc = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
        if (rc == WAIT_OBJECT_0) {
            exited = true;
            break;
        }
        if (rc == WAIT_TIMEOUT) {
            continue; // the next round finds the time-out passed
        }
        if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count) {
            readers[rc - WAIT_OBJECT_0]->collect();
            continue;
        }
        break; // the wait itself failed: wait for the end below
    }
    if (timed_out) {
        ::TerminateProcess(process.get(), 1);
    }
    if (!exited) {
        ::WaitForSingleObject(process.get(), INFINITE);
    }
    out_reader.drain();
    err_reader.drain();

    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    output.exit_code = timed_out ? -1 : static_cast<int>(code);
    output.timed_out = timed_out;
    return output;
}

} // namespace tolmar
