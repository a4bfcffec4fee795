// No-follow file access on Windows. Every open passes FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link, a
// junction or any other reparse point at the path is opened itself rather than what it points at; what was
// opened is then checked on the handle (type, attributes, link count, owner), so nothing can be swapped in
// between the check and the use. Files are opened with every sharing mode, so that a reader never keeps the
// other program from writing and the other way round.
#include "platform/files.h"

#include <memory>
#include <vector>

#include <windows.h>

#include <aclapi.h>

#include "platform/windows/win32.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

tl::unexpected<OsError> failure(DWORD code) {
    return tl::unexpected(win32::os_error(code));
}

tl::unexpected<OsError> last_failure() {
    return failure(::GetLastError());
}

// Memory the security functions allocate, released with LocalFree.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// What a handle refers to, as far as these functions care.
struct Entry {
    DWORD type = FILE_TYPE_UNKNOWN;
    DWORD attributes = 0;
    DWORD links = 0;

    bool is_link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool is_regular() const {
        return type == FILE_TYPE_DISK &&
               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    }
};

tl::expected<Entry, DWORD> inspect(HANDLE handle) {
    Entry entry;
    entry.type = ::GetFileType(handle);
    if (entry.type != FILE_TYPE_DISK) {
        return entry; // a pipe or a device: no file information to ask for
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return tl::unexpected(::GetLastError());
    }
    entry.attributes = info.dwFileAttributes;
    entry.links = info.nNumberOfLinks;
    return entry;
}

// The security identifiers of this process's user: the token's user, and the owner it gives new objects
// (for an elevated administrator the Administrators group rather than the user).
class ProcessIdentity {
public:
    static tl::expected<ProcessIdentity, DWORD> current() {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            return tl::unexpected(::GetLastError());
        }
        const Handle token(raw);
        ProcessIdentity identity;
        if (!query(token.get(), TokenUser, identity.user_) || !query(token.get(), TokenOwner, identity.owner_)) {
            return tl::unexpected(::GetLastError());
        }
        return identity;
    }

    PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid; }
    PSID default_owner() const { return reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner; }

private:
    static bool query(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<unsigned char>& out) {
        DWORD size = 0;
        ::GetTokenInformation(token, kind, nullptr, 0, &size);
        if (size == 0) {
            return false;
        }
        // DWORD-aligned storage for the structure and the identifier behind it.
        out.assign(size + sizeof(void*), 0);
        return ::GetTokenInformation(token, kind, out.data(), size, &size) != 0;
    }

    std::vector<unsigned char> user_;
    std::vector<unsigned char> owner_;
};

// Whether the file behind `handle` (opened with READ_CONTROL) is owned by this process's user.
tl::expected<bool, DWORD> owned_by_us(HANDLE handle, const ProcessIdentity& identity) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        return tl::unexpected(rc);
    }
    const LocalMemory held(descriptor);
    return owner != nullptr && (::EqualSid(owner, identity.user()) || ::EqualSid(owner, identity.default_owner()));
}

// The access list of a private file: full access for this user, the local system account and the
// Administrators group; nothing for anyone else, and nothing inherited from the folder.
class PrivateAccess {
public:
    static tl::expected<std::unique_ptr<PrivateAccess>, DWORD> make(const ProcessIdentity& identity) {
        auto access = std::unique_ptr<PrivateAccess>(new PrivateAccess());
        DWORD system_size = sizeof access->system_;
        DWORD admins_size = sizeof access->administrators_;
        if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, access->system_, &system_size) ||
            !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, access->administrators_, &admins_size)) {
            return tl::unexpected(::GetLastError());
        }
        const PSID members[] = {identity.user(), access->system_, access->administrators_};
        DWORD size = sizeof(ACL);
        for (PSID sid : members) {
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
        }
        access->acl_.assign(size + sizeof(DWORD), 0);
        auto* acl = access->acl();
        if (!::InitializeAcl(acl, size, ACL_REVISION)) {
            return tl::unexpected(::GetLastError());
        }
        for (PSID sid : members) {
            if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, sid)) {
                return tl::unexpected(::GetLastError());
            }
        }
        if (!::InitializeSecurityDescriptor(&access->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&access->descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&access->descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return tl::unexpected(::GetLastError());
        }
        access->attributes_.nLength = sizeof access->attributes_;
        access->attributes_.lpSecurityDescriptor = &access->descriptor_;
        access->attributes_.bInheritHandle = FALSE;
        return access;
    }

    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

    // Puts the access list on the file behind `handle` (opened with WRITE_DAC), replacing whatever it had.
    DWORD apply(HANDLE handle) {
        return ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl(), nullptr);
    }

private:
    PrivateAccess() = default;

    alignas(DWORD) unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char administrators_[SECURITY_MAX_SID_SIZE] = {};
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Removes the directory entry at `path` itself: a link (to a file or a folder), a file of someone else's, a
// read-only file. A real folder is left alone (its removal is refused with the system's error).
DWORD remove_entry(const fs::path& path) {
    Handle entry(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) {
        // Without the right to write attributes (a file of someone else's whose folder lets us delete it).
        entry.reset(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!entry) {
            return ::GetLastError();
        }
    }
    auto what = inspect(entry.get());
    if (!what) {
        return what.error();
    }
    if (what->is_directory() && !what->is_link()) {
        return ERROR_ACCESS_DENIED;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        return ERROR_SUCCESS;
    }
    DWORD code = ::GetLastError();
    if ((what->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // A read-only entry cannot be deleted; clear the flag on the entry itself and try again.
        // Zero times leave the times as they are; of the attributes only those a caller may set are kept.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes =
            what->attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (basic.FileAttributes == 0) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        if (::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic) &&
            ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
            return ERROR_SUCCESS;
        }
        code = ::GetLastError();
    }
    return code;
}

// Whether what stands at `path` is a real folder (not a link to one). Looks without following anything.
bool is_real_folder(const fs::path& path) {
    const Handle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) {
        return false;
    }
    auto what = inspect(entry.get());
    return what && what->is_directory() && !what->is_link();
}

// Opens a file at `path` that this call may write without writing anywhere an earlier owner of the path
// chose: an existing entry is reused only when it is a regular file with a single link, owned by this user;
// anything else (a link, a device, a hard link to another file, someone else's file) is removed and a new
// file created with CREATE_NEW in its place. A private file is created with its access list in place.
tl::expected<Handle, OsError> open_for_writing(const fs::path& path, PrivateAccess* private_access) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    const DWORD access = GENERIC_WRITE | READ_CONTROL | (private_access != nullptr ? WRITE_DAC : 0);
    // A few rounds, in case someone plants a new entry between the removal and the creation.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Handle file(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        bool replace = false;
        if (file) {
            auto what = inspect(file.get());
            if (!what) {
                return failure(what.error());
            }
            auto ours = what->is_regular() ? owned_by_us(file.get(), *identity) : tl::expected<bool, DWORD>(false);
            if (!ours) {
                return failure(ours.error());
            }
            if (what->is_regular() && what->links == 1 && *ours) {
                return file;
            }
            file.reset();
            replace = true;
        } else {
            const DWORD code = ::GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
                // Refused: a folder (which stays), or an entry this user may not open for writing (a link to a
                // folder, someone else's or a read-only file), which is replaced.
                if (code != ERROR_ACCESS_DENIED || is_real_folder(path)) {
                    return failure(code);
                }
                replace = true;
            }
        }
        if (replace) {
            const DWORD removed = remove_entry(path);
            if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
                return failure(removed);
            }
        }
        file.reset(::CreateFileW(path.c_str(), access, share_all,
                                 private_access != nullptr ? private_access->attributes() : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file) {
            return file;
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            return failure(code);
        }
    }
    return failure(ERROR_FILE_EXISTS);
}

tl::expected<void, OsError> write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
            return last_failure();
        }
        data.remove_prefix(written);
    }
    return {};
}

tl::expected<void, OsError> write_file(const fs::path& path, std::string_view data, bool private_file) {
    std::unique_ptr<PrivateAccess> private_access;
    if (private_file) {
        auto identity = ProcessIdentity::current();
        if (!identity) {
            return failure(identity.error());
        }
        auto made = PrivateAccess::make(*identity);
        if (!made) {
            return failure(made.error());
        }
        private_access = std::move(*made);
    }
    auto opened = open_for_writing(path, private_access.get());
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    const Handle file = std::move(*opened);
    // The private form puts its access list in place before the content goes in, and again after the write.
    if (private_access) {
        if (const DWORD rc = private_access->apply(file.get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
    }
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
        return last_failure();
    }
    if (auto written = write_all(file.get(), data); !written) {
        return written;
    }
    if (private_access) {
        if (const DWORD rc = private_access->apply(file.get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
    }
    return {};
}

} // namespace

tl::expected<std::string, OsError> read_regular_file(const fs::path& path) {
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return last_failure();
    }
    auto what = inspect(file.get());
    if (!what) {
        return failure(what.error());
    }
    if (what->is_link()) {
        return failure(ERROR_CANT_RESOLVE_FILENAME);
    }
    if (!what->is_regular()) {
        return failure(what->is_directory() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return last_failure();
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, n);
    }
}

tl::expected<void, OsError> write_file_no_follow(const fs::path& path, std::string_view data) {
    return write_file(path, data, false);
}

tl::expected<void, OsError> write_private_file(const fs::path& path, std::string_view data) {
    return write_file(path, data, true);
}

tl::expected<void, OsError> create_directories(const fs::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return {};
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        const fs::path parent = path.parent_path();
        if (parent.empty() || parent == path) {
            return failure(code);
        }
        if (auto made = tolmar::create_directories(parent); !made) {
            return made;
        }
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            return {};
        }
        code = ::GetLastError();
    }
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        // An existing folder is fine (also a drive's root, which refuses its creation as access denied).
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};
        }
    }
    return failure(code);
}

tl::expected<void, OsError> create_shared_directory(const fs::path& path) {
    // A folder under the machine's data folder inherits rights that let every user create files in it and
    // leave each file to its creator.
    return tolmar::create_directories(path);
}

tl::expected<void, OsError> remove_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A link to a folder is removed as a folder entry; what it points at stays.
    const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!(folder_link ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) {
        return last_failure();
    }
    return {};
}

} // namespace tolmar
