// No-follow file access on Windows. Every open passes FILE_FLAG_OPEN_REPARSE_POINT (FILE_OPEN_REPARSE_POINT), so
// a symbolic link, a junction or any other reparse point at the path is opened itself rather than what it points
// at; what was opened is then checked on the handle (type, attributes, link count, size, owner, access list), so
// nothing can be swapped in between the check and the use. Files are opened with every sharing mode, so that a
// reader never keeps the other program from writing and the other way round. The service folder is held open
// without FILE_SHARE_DELETE, so it cannot be renamed or removed while it is held, and its files are opened
// relative to that handle (NtCreateFile with a root directory).
#include "platform/files.h"
#include "platform/service_folder.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "platform/system.h"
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
    std::uint64_t size = 0;
    DWORD volume = 0;
    std::uint64_t index = 0;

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
    entry.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    entry.volume = info.dwVolumeSerialNumber;
    entry.index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return entry;
}

// What an opened file must be to be read or handed on: a regular file (no reparse point, folder, pipe or
// device) with a single link and at most `max_bytes`, the size taken before anything is read.
tl::expected<Entry, DWORD> check_opened(HANDLE handle, std::size_t max_bytes) {
    auto what = inspect(handle);
    if (!what) {
        return what;
    }
    if (what->is_link()) {
        return tl::unexpected(DWORD(ERROR_CANT_RESOLVE_FILENAME));
    }
    if (!what->is_regular()) {
        return tl::unexpected(DWORD(what->is_directory() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER));
    }
    if (what->links != 1) {
        return tl::unexpected(DWORD(ERROR_TOO_MANY_LINKS));
    }
    if (what->size > max_bytes) {
        return tl::unexpected(DWORD(ERROR_FILE_TOO_LARGE));
    }
    return what;
}

// Reads to the end, refusing a file that has grown past `max_bytes` since it was checked.
tl::expected<std::string, OsError> read_to_end(HANDLE file, std::size_t max_bytes) {
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            return last_failure();
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + n > max_bytes) {
            return failure(ERROR_FILE_TOO_LARGE);
        }
        content.append(buffer, n);
    }
}

// A security identifier in a buffer of its own.
class Sid {
public:
    static Sid well_known(WELL_KNOWN_SID_TYPE type) {
        Sid sid;
        DWORD size = sizeof sid.bytes_;
        if (!::CreateWellKnownSid(type, nullptr, sid.bytes_, &size)) {
            sid.valid_ = false;
        }
        return sid;
    }
    static Sid from_text(const wchar_t* text) {
        Sid sid;
        PSID made = nullptr;
        sid.valid_ = ::ConvertStringSidToSidW(text, &made) && ::CopySid(sizeof sid.bytes_, sid.bytes_, made);
        ::LocalFree(made);
        return sid;
    }
    PSID get() const { return valid_ ? const_cast<unsigned char*>(bytes_) : nullptr; }
    bool is(PSID other) const { return valid_ && other != nullptr && ::EqualSid(get(), other); }

private:
    alignas(DWORD) unsigned char bytes_[SECURITY_MAX_SID_SIZE] = {};
    bool valid_ = true;
};

// The accounts that hold the machine anyway: the local system account, the Administrators group, the
// installer's account that owns the system's own folders, and "the owner" as an access-list entry.
struct Privileged {
    Sid system = Sid::well_known(WinLocalSystemSid);
    Sid administrators = Sid::well_known(WinBuiltinAdministratorsSid);
    Sid users = Sid::well_known(WinBuiltinUsersSid);
    Sid trusted_installer = Sid::from_text(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    Sid owner_rights = Sid::from_text(L"S-1-3-4");
    Sid creator_owner = Sid::well_known(WinCreatorOwnerSid);

    static const Privileged& get() {
        static const Privileged sids;
        return sids;
    }
    bool service(PSID sid) const { return system.is(sid) || administrators.is(sid); }
    bool holds_the_machine(PSID sid) const { return service(sid) || trusted_installer.is(sid); }
};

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
    bool is_self(PSID sid) const {
        return sid != nullptr && (::EqualSid(sid, user()) || ::EqualSid(sid, default_owner()));
    }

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

// The owner and access list of an opened object (opened with READ_CONTROL).
struct Security {
    LocalMemory descriptor;
    PSID owner = nullptr;
    PACL dacl = nullptr;
};

tl::expected<Security, DWORD> security_of(HANDLE handle) {
    Security security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        return tl::unexpected(rc);
    }
    security.descriptor.reset(descriptor);
    return security;
}

constexpr DWORD write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr DWORD read_rights = FILE_READ_DATA;
// What lets someone rename or replace a folder or what is in it, or give themselves that right.
constexpr DWORD change_rights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

// The rights that the object's access list grants to anyone for whom `trusted` is false, generic rights mapped
// to the file rights. A missing list grants everything to everyone; an entry of a kind not read here counts as
// granting everything. Entries that only pass to objects made inside a folder do not count for the folder.
template <typename Trusted> DWORD rights_of_others(const Security& security, Trusted trusted) {
    if (security.dacl == nullptr) {
        return FILE_ALL_ACCESS;
    }
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD rights = 0;
    for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(security.dacl, i, &ace)) {
            return FILE_ALL_ACCESS;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE: {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if (!trusted(static_cast<PSID>(&allowed->SidStart))) {
                DWORD mask = allowed->Mask;
                ::MapGenericMask(&mask, &mapping);
                rights |= mask;
            }
            break;
        }
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        case SYSTEM_AUDIT_ACE_TYPE:
        case SYSTEM_ALARM_ACE_TYPE:
        case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
            break; // takes nothing away from what is granted here, or is no grant at all
        default:
            return FILE_ALL_ACCESS;
        }
    }
    return rights;
}

// Who can have written the file behind `handle`, from its owner and access list.
FileWriter writer_of(HANDLE handle, const ProcessIdentity& identity) {
    auto security = security_of(handle);
    if (!security) {
        return FileWriter::other;
    }
    const Privileged& sids = Privileged::get();
    const auto service_only = [&](PSID sid) { return sids.service(sid) || sids.owner_rights.is(sid); };
    if (sids.service(security->owner) && (rights_of_others(*security, service_only) & write_rights) == 0) {
        return FileWriter::service;
    }
    const auto self_or_service = [&](PSID sid) { return service_only(sid) || identity.is_self(sid); };
    if (identity.is_self(security->owner) && (rights_of_others(*security, self_or_service) & write_rights) == 0) {
        return FileWriter::self;
    }
    return FileWriter::other;
}

// A protected access list (nothing inherited) of allowing entries, with the security attributes to create an
// object with it.
class AccessList {
public:
    struct Grant {
        PSID sid;
        DWORD mask;
        BYTE flags = 0;
    };

    static tl::expected<std::unique_ptr<AccessList>, DWORD> make(const std::vector<Grant>& grants) {
        auto list = std::unique_ptr<AccessList>(new AccessList());
        DWORD size = sizeof(ACL);
        for (const auto& grant : grants) {
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(grant.sid);
        }
        list->acl_.assign(size + sizeof(DWORD), 0);
        auto* acl = list->acl();
        if (!::InitializeAcl(acl, size, ACL_REVISION)) {
            return tl::unexpected(::GetLastError());
        }
        for (const auto& grant : grants) {
            if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, grant.flags, grant.mask, grant.sid)) {
                return tl::unexpected(::GetLastError());
            }
        }
        if (!::InitializeSecurityDescriptor(&list->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&list->descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&list->descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return tl::unexpected(::GetLastError());
        }
        list->attributes_.nLength = sizeof list->attributes_;
        list->attributes_.lpSecurityDescriptor = &list->descriptor_;
        list->attributes_.bInheritHandle = FALSE;
        return list;
    }

    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

    // Puts the access list on the object behind `handle` (opened with WRITE_DAC), replacing whatever it had.
    DWORD apply(HANDLE handle) {
        return ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl(), nullptr);
    }

private:
    AccessList() = default;

    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The access list of a private file: full access for this user, the local system account and the
// Administrators group; nothing for anyone else, and nothing inherited from the folder.
tl::expected<std::unique_ptr<AccessList>, DWORD> private_access(const ProcessIdentity& identity) {
    const Privileged& sids = Privileged::get();
    return AccessList::make({{identity.user(), FILE_ALL_ACCESS},
                             {sids.system.get(), FILE_ALL_ACCESS},
                             {sids.administrators.get(), FILE_ALL_ACCESS}});
}

// The access list of the service folder, or of a file in it, with `users` for the Users group: full access
// for the local system account, the Administrators group and this process's user.
tl::expected<std::unique_ptr<AccessList>, DWORD> service_access(const ProcessIdentity& identity, DWORD users) {
    const Privileged& sids = Privileged::get();
    std::vector<AccessList::Grant> grants{{sids.system.get(), FILE_ALL_ACCESS},
                                          {sids.administrators.get(), FILE_ALL_ACCESS}};
    if (!sids.service(identity.user())) {
        grants.push_back({identity.user(), FILE_ALL_ACCESS});
    }
    if (users != 0) {
        grants.push_back({sids.users.get(), users});
    }
    return AccessList::make(grants);
}

// The access list of the service folder: full access for the local system account, the Administrators group
// and this process's user, on the folder and everything made in it; the Users group may list the folder and
// add files to it, nothing more; and the creator of a file gets full control over that file (CREATOR OWNER,
// passed on to files only). Nobody else may delete, rename or replace another's file: that takes DELETE on
// the file or FILE_DELETE_CHILD on the folder.
tl::expected<std::unique_ptr<AccessList>, DWORD> shared_folder_access(const ProcessIdentity& identity, DWORD users) {
    const Privileged& sids = Privileged::get();
    constexpr BYTE everything_in_it = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<AccessList::Grant> grants{{sids.system.get(), FILE_ALL_ACCESS, everything_in_it},
                                          {sids.administrators.get(), FILE_ALL_ACCESS, everything_in_it}};
    if (!sids.service(identity.user())) {
        grants.push_back({identity.user(), FILE_ALL_ACCESS, everything_in_it});
    }
    grants.push_back({sids.users.get(), users});
    grants.push_back({sids.creator_owner.get(), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE});
    return AccessList::make(grants);
}

// The owner in `security`, as FileOwner gives it.
tl::expected<FileOwner, DWORD> owner_of(const Security& security) {
    wchar_t* text = nullptr;
    if (security.owner == nullptr || !::ConvertSidToStringSidW(security.owner, &text)) {
        return tl::unexpected(security.owner == nullptr ? DWORD(ERROR_INVALID_SID) : ::GetLastError());
    }
    const LocalMemory held(text);
    return FileOwner{win32::from_wide_lossy(text), Privileged::get().service(security.owner)};
}

// What the Users group may do with the folder (list it, pass through and add files, nothing else) and with a
// file that the service writes there (read it, or nothing).
constexpr DWORD users_on_folder = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_READ_ATTRIBUTES |
                                  FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
DWORD users_on_file(SharedAccess access) {
    return access == SharedAccess::read_only ? FILE_GENERIC_READ : 0;
}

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

// The refusal for an entry at `path` that this user may not remove: by name when another user owns it.
tl::unexpected<OsError> cannot_replace(const fs::path& path, DWORD code, const ProcessIdentity& identity) {
    const Handle entry(::CreateFileW(path.c_str(), READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (entry) {
        if (auto security = security_of(entry.get()); security && !identity.is_self(security->owner)) {
            return tl::unexpected(OsError{"owned by another user, cannot be replaced", int(ERROR_ACCESS_DENIED)});
        }
    }
    return failure(code);
}

// What an existing file may be written as: this user's own (whose access list the caller may set), or one the
// service account provides for the users to write into, whose rights stay as they are.
struct WritableFile {
    Handle file;
    bool own = false;
};

// Opens a file at `path` that this call may write without writing anywhere an earlier owner of the path
// chose: an existing entry is reused only when it is a regular file with a single link that is this user's, or
// one the service account provides (owned by SYSTEM or the Administrators group; for secret content, one that
// nobody but the service account can read); anything else (a link, a device, a hard link to another file,
// someone else's file) is removed and a new file created with CREATE_NEW in its place. A private file is
// created with its access list in place. The file is opened for writing its data only (and, for a private
// file of the user's own, its access list), which is all a provided file grants.
tl::expected<WritableFile, OsError> open_for_writing(const fs::path& path, AccessList* private_list,
                                                     const ProcessIdentity& identity) {
    constexpr DWORD data_access = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    const DWORD own_access = data_access | (private_list != nullptr ? WRITE_DAC : 0);
    const Privileged& sids = Privileged::get();
    // A few rounds, in case someone plants a new entry between the removal and the creation.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Handle file(::CreateFileW(path.c_str(), own_access, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD code = file ? ERROR_SUCCESS : ::GetLastError();
        if (!file && code == ERROR_ACCESS_DENIED && own_access != data_access) {
            // A provided file grants no WRITE_DAC.
            file.reset(::CreateFileW(path.c_str(), data_access, share_all, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            code = file ? ERROR_SUCCESS : ::GetLastError();
        }
        bool replace = false;
        if (file) {
            auto what = inspect(file.get());
            if (!what) {
                return failure(what.error());
            }
            if (what->is_regular() && what->links == 1) {
                auto security = security_of(file.get());
                if (!security) {
                    return failure(security.error());
                }
                const auto service_only = [&](PSID sid) { return sids.service(sid); };
                if (sids.service(security->owner) && !identity.is_self(security->owner)) {
                    if (private_list == nullptr || (rights_of_others(*security, service_only) & read_rights) == 0) {
                        return WritableFile{std::move(file), false};
                    }
                } else if (identity.is_self(security->owner)) {
                    return WritableFile{std::move(file), true};
                }
            }
            file.reset();
            replace = true;
        } else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            // Refused: a folder (which stays), or an entry this user may not open for writing (a link to a
            // folder, someone else's or a read-only file), which is replaced.
            if (code != ERROR_ACCESS_DENIED || is_real_folder(path)) {
                return failure(code);
            }
            replace = true;
        }
        if (replace) {
            const DWORD removed = remove_entry(path);
            if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
                return cannot_replace(path, removed, identity);
            }
        }
        Handle created(::CreateFileW(path.c_str(), own_access, share_all,
                                     private_list != nullptr ? private_list->attributes() : nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (created) {
            return WritableFile{std::move(created), true};
        }
        code = ::GetLastError();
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

// Truncates the file behind `file` and writes `data` whole.
tl::expected<void, OsError> replace_content(HANDLE file, std::string_view data) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return last_failure();
    }
    return write_all(file, data);
}

tl::expected<void, OsError> write_file(const fs::path& path, std::string_view data, bool private_file) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    std::unique_ptr<AccessList> private_list;
    if (private_file) {
        auto made = private_access(*identity);
        if (!made) {
            return failure(made.error());
        }
        private_list = std::move(*made);
    }
    auto opened = open_for_writing(path, private_list.get(), *identity);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    // The private form puts its access list on a file of the user's own before the content goes in, and again
    // after the write; a file the service provides keeps the rights the service gave it.
    const bool set_list = private_list && opened->own;
    if (set_list) {
        if (const DWORD rc = private_list->apply(opened->file.get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
    }
    if (auto written = replace_content(opened->file.get(), data); !written) {
        return written;
    }
    if (set_list) {
        if (const DWORD rc = private_list->apply(opened->file.get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
    }
    return {};
}

// Opens `name` relative to the folder behind `dir` (NtCreateFile with a root directory); `security`, when
// given, is the descriptor of an object it creates. Gives the Windows error code on failure.
tl::expected<Handle, DWORD> open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                    ULONG disposition, ULONG options, SECURITY_DESCRIPTOR* security = nullptr) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, security);
    IO_STATUS_BLOCK status{};
    HANDLE opened = nullptr;
    const NTSTATUS rc =
        ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                       disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (rc < 0) {
        return tl::unexpected(static_cast<DWORD>(::RtlNtStatusToDosError(rc)));
    }
    return Handle(opened);
}

// A name inside a folder: one component, nothing that walks elsewhere.
tl::expected<std::wstring, DWORD> entry_name(std::string_view name) {
    auto wide = win32::to_wide(name);
    if (!wide || wide->empty() || *wide == L"." || *wide == L".." ||
        wide->find_first_of(L"\\/:") != std::wstring::npos) {
        return tl::unexpected(DWORD(ERROR_INVALID_NAME));
    }
    return *wide;
}

std::wstring random_suffix() {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::random_device random;
    std::wstring out;
    for (int i = 0; i < 4; ++i) {
        const unsigned value = random();
        for (int shift = 0; shift < 32; shift += 4) {
            out += digits[(value >> shift) & 0xf];
        }
    }
    return out;
}

// Renames the entry at `path` out of the way ("<name>.moved-<random hex>"), never over anything; fine when it
// is gone already.
DWORD move_aside(const fs::path& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring aside = path.native() + L".moved-" + random_suffix();
        if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
            return ERROR_SUCCESS;
        }
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return ERROR_SUCCESS;
        }
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
            return code;
        }
    }
    return ERROR_ALREADY_EXISTS;
}

// Whether a folder (or link) on the way to the service folder is safe from other users: its owner holds the
// machine or is this user, and nobody else may remove or rename it or what is in it (DELETE,
// FILE_DELETE_CHILD), or give themselves that right (WRITE_DAC, WRITE_OWNER).
bool safe_from_others(HANDLE entry, const ProcessIdentity& identity) {
    auto security = security_of(entry);
    if (!security) {
        return false;
    }
    const Privileged& sids = Privileged::get();
    if (!sids.holds_the_machine(security->owner) && !identity.is_self(security->owner)) {
        return false;
    }
    const auto trusted = [&](PSID sid) {
        return sids.holds_the_machine(sid) || sids.owner_rights.is(sid) || identity.is_self(sid);
    };
    return (rights_of_others(*security, trusted) & change_rights) == 0;
}

tl::unexpected<OsError> unsafe_way(const fs::path& entry) {
    return tl::unexpected(OsError{"another user could replace " + path_display_text(entry), int(ERROR_ACCESS_DENIED)});
}

constexpr DWORD folder_look = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Opens the folder `parent`, making what is missing of it, after checking that no other user can change the way
// to it: every entry of the path as written (links included), then every folder of the place it leads to, the
// latter opened one step at a time relative to the one before and without following reparse points, so the
// handle returned is the folder that was checked. Missing folders are made only inside folders already checked,
// one at a time, with the rights they inherit.
tl::expected<Handle, OsError> open_safe_way(const fs::path& parent, const ProcessIdentity& identity) {
    fs::path existing = parent;
    std::vector<std::wstring> missing;
    for (;;) {
        const DWORD attributes = ::GetFileAttributesW(existing.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            break;
        }
        const DWORD code = ::GetLastError();
        if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || existing == existing.root_path() ||
            !existing.has_relative_path()) {
            return failure(code);
        }
        missing.push_back(existing.filename().native());
        existing = existing.parent_path();
    }

    // The path as written, links included.
    fs::path prefix;
    for (const auto& part : existing) {
        prefix /= part;
        if (prefix == existing.root_name()) {
            continue; // "C:" alone is the drive's current folder, not a step of the way
        }
        const Handle entry(::CreateFileW(prefix.c_str(), folder_look, share_all, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!entry) {
            return last_failure();
        }
        if (!safe_from_others(entry.get(), identity)) {
            return unsafe_way(prefix);
        }
    }

    // Where it leads, step by step from the volume's root.
    const Handle target(::CreateFileW(existing.c_str(), folder_look, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target) {
        return last_failure();
    }
    std::wstring resolved(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(target.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                                     FILE_NAME_NORMALIZED);
    if (length == 0 || length >= resolved.size()) {
        return last_failure();
    }
    resolved.resize(length);
    if (resolved.starts_with(L"\\\\?\\UNC\\")) {
        resolved = L"\\\\" + resolved.substr(8);
    } else if (resolved.starts_with(L"\\\\?\\")) {
        resolved = resolved.substr(4);
    }
    const fs::path place(resolved);
    Handle dir(::CreateFileW(place.root_path().c_str(), folder_look | FILE_TRAVERSE | FILE_LIST_DIRECTORY, share_all,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr));
    if (!dir) {
        return last_failure();
    }
    fs::path walked = place.root_path();
    if (!safe_from_others(dir.get(), identity)) {
        return unsafe_way(walked);
    }
    std::vector<std::wstring> steps;
    for (const auto& part : place.relative_path()) {
        if (!part.empty()) {
            steps.push_back(part.native());
        }
    }
    const std::size_t first_missing = steps.size();
    steps.insert(steps.end(), missing.rbegin(), missing.rend());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        walked /= steps[i];
        auto next = open_in(dir.get(), steps[i], folder_look | FILE_TRAVERSE | FILE_LIST_DIRECTORY, share_all,
                            i >= first_missing ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE);
        if (!next) {
            return failure(next.error());
        }
        auto what = inspect(next->get());
        if (!what) {
            return failure(what.error());
        }
        if (what->is_link() || !what->is_directory() || !safe_from_others(next->get(), identity)) {
            return unsafe_way(walked);
        }
        dir = std::move(*next);
    }
    return dir;
}

} // namespace

tl::expected<FileContent, OsError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return last_failure();
    }
    if (auto checked = check_opened(file.get(), max_bytes); !checked) {
        return failure(checked.error());
    }
    auto data = read_to_end(file.get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return FileContent{std::move(*data), writer_of(file.get(), *identity)};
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

bool is_another_users_entry(const OsError& error) {
    return error.code == int(ERROR_ACCESS_DENIED) && error.message == "owned by another user, cannot be replaced";
}

tl::expected<void, OsError> prepare_shared_folder(const fs::path& path) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return failure(static_cast<DWORD>(ec.value()));
    }
    // Made as create_directories makes it (with its failures), then held to the rule of every folder on the way.
    if (auto made = tolmar::create_directories(full); !made) {
        return made;
    }
    auto opened = open_safe_way(full, *identity);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    return {};
}

tl::expected<void, OsError> place_file(const fs::path& path, std::string_view data) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    const fs::path staged = path.parent_path() / (L"." + path.filename().native() + L"." + random_suffix());
    {
        const Handle file(::CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) {
            return last_failure();
        }
        if (auto written = write_all(file.get(), data); !written) {
            (void)::DeleteFileW(staged.c_str());
            return written;
        }
    }
    // Replacing another user's file takes DELETE on it, which the folder gives nobody but its creator. A file of
    // our own that a reader holds open without delete sharing is refused the same way, for as long as the
    // reader holds it: tried again a few times, 50 ms apart.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(staged.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return {};
        }
        const DWORD code = ::GetLastError();
        const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (held && attempt < 20) {
            auto refused = cannot_replace(path, code, *identity);
            if (!is_another_users_entry(refused.value())) {
                ::Sleep(50);
                continue;
            }
        }
        (void)::DeleteFileW(staged.c_str());
        return held ? cannot_replace(path, code, *identity) : failure(code);
    }
}

struct ServiceFolder::Handle {
    win32::Handle dir;
    fs::path path; // as given
    fs::path full; // absolute
    ProcessIdentity identity;

    // Opens `name` as a regular file of this process's user with `access` for the Users group, replacing
    // whatever else stands at the name; `writing` asks for a handle open for writing its data (a created file
    // always is).
    tl::expected<win32::Handle, OsError> open_provided(std::string_view name, SharedAccess access, bool writing) const {
        auto wide = entry_name(name);
        if (!wide) {
            return failure(wide.error());
        }
        auto list = service_access(identity, users_on_file(access));
        if (!list) {
            return failure(list.error());
        }
        const Privileged& sids = Privileged::get();
        const ACCESS_MASK rights = FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | (writing ? FILE_WRITE_DATA : 0);
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto file = open_in(dir.get(), *wide, rights, share_all, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
            DWORD code = file ? ERROR_SUCCESS : file.error();
            if (file) {
                auto what = inspect(file->get());
                if (!what) {
                    return failure(what.error());
                }
                auto security = security_of(file->get());
                if (!security) {
                    return failure(security.error());
                }
                const bool ours = identity.is_self(security->owner) || sids.service(security->owner);
                if (what->is_regular() && what->links == 1 && ours) {
                    if (const DWORD rc = (*list)->apply(file->get()); rc != ERROR_SUCCESS) {
                        return failure(rc);
                    }
                    return std::move(*file);
                }
                file->reset();
            }
            if (code == ERROR_ACCESS_DENIED && is_real_folder(full / *wide)) {
                if (const DWORD moved = move_aside(full / *wide); moved != ERROR_SUCCESS) {
                    return failure(moved);
                }
            } else if (code != ERROR_FILE_NOT_FOUND) {
                // Anything else at the name (another user's file, a link, a file with a second name) goes.
                auto doomed = open_in(dir.get(), *wide, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, 0);
                if (doomed) {
                    auto what = inspect(doomed->get());
                    if (what && what->is_directory() && !what->is_link()) {
                        doomed->reset();
                        if (const DWORD moved = move_aside(full / *wide); moved != ERROR_SUCCESS) {
                            return failure(moved);
                        }
                    } else {
                        FILE_DISPOSITION_INFO disposition{};
                        disposition.DeleteFile = TRUE;
                        if (!::SetFileInformationByHandle(doomed->get(), FileDispositionInfo, &disposition,
                                                          sizeof disposition)) {
                            return last_failure();
                        }
                    }
                } else if (doomed.error() != ERROR_FILE_NOT_FOUND) {
                    return failure(doomed.error());
                }
            }
            auto created = open_in(dir.get(), *wide, rights | FILE_WRITE_DATA, share_all, FILE_CREATE,
                                   FILE_NON_DIRECTORY_FILE, (*list)->descriptor());
            if (created) {
                // The list again on the handle: a system that adds inherited entries on creation loses them.
                if (const DWORD rc = (*list)->apply(created->get()); rc != ERROR_SUCCESS) {
                    return failure(rc);
                }
                return std::move(*created);
            }
            code = created.error();
            if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
                return failure(code);
            }
        }
        return failure(ERROR_FILE_EXISTS);
    }

    tl::expected<win32::Handle, OsError> open_checked(std::string_view name, std::size_t max_bytes,
                                                      ACCESS_MASK rights) const {
        auto wide = entry_name(name);
        if (!wide) {
            return failure(wide.error());
        }
        auto file =
            open_in(dir.get(), *wide, rights | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
        if (!file) {
            return failure(file.error());
        }
        if (auto checked = check_opened(file->get(), max_bytes); !checked) {
            return failure(checked.error());
        }
        return std::move(*file);
    }
};

ServiceFolder::ServiceFolder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ServiceFolder::ServiceFolder(ServiceFolder&&) noexcept = default;
ServiceFolder& ServiceFolder::operator=(ServiceFolder&&) noexcept = default;
ServiceFolder::~ServiceFolder() = default;

tl::expected<ServiceFolder, OsError> ServiceFolder::open(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return failure(static_cast<DWORD>(ec.value()));
    }
    if (full.filename().empty()) {
        full = full.parent_path();
    }
    const std::wstring name = full.filename().native();
    if (name.empty() || name == L"." || name == L".." || full == full.root_path()) {
        return failure(ERROR_INVALID_NAME);
    }
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    auto list = shared_folder_access(*identity, users_on_folder);
    if (!list) {
        return failure(list.error());
    }
    auto parent = open_safe_way(full.parent_path(), *identity);
    if (!parent) {
        return tl::unexpected(parent.error());
    }
    const Privileged& sids = Privileged::get();
    // Held without FILE_SHARE_DELETE: nobody renames or removes the folder while it is held.
    constexpr ACCESS_MASK rights =
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    constexpr ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto dir = open_in(parent->get(), name, rights, share, FILE_OPEN, FILE_DIRECTORY_FILE);
        if (!dir) {
            if (dir.error() == ERROR_FILE_NOT_FOUND) {
                auto made = open_in(parent->get(), name, rights, share, FILE_CREATE, FILE_DIRECTORY_FILE,
                                    (*list)->descriptor());
                if (!made && made.error() != ERROR_ALREADY_EXISTS && made.error() != ERROR_FILE_EXISTS) {
                    return failure(made.error());
                }
                continue;
            }
            if (dir.error() != ERROR_DIRECTORY && dir.error() != ERROR_ACCESS_DENIED) {
                return failure(dir.error());
            }
            // A file in the folder's place, or something this process may not even open.
            if (const DWORD moved = move_aside(full); moved != ERROR_SUCCESS) {
                return failure(moved);
            }
            continue;
        }
        auto what = inspect(dir->get());
        if (!what) {
            return failure(what.error());
        }
        auto security = security_of(dir->get());
        if (!security) {
            return failure(security.error());
        }
        // Someone else's folder is taken over as it stands: what they put in it stays theirs, and the list
        // below keeps it apart from everyone else's files. One that cannot be taken over, and a junction or
        // link, is moved aside.
        const bool ours = identity->is_self(security->owner) || sids.service(security->owner);
        const bool taken = ours || ::SetSecurityInfo(dir->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                                     identity->user(), nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        if (what->is_link() || !what->is_directory() || !taken) {
            dir->reset();
            if (const DWORD moved = move_aside(full); moved != ERROR_SUCCESS) {
                return failure(moved);
            }
            continue;
        }
        (void)::SetSecurityInfo(dir->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, identity->user(), nullptr,
                                nullptr, nullptr);
        if (const DWORD rc = (*list)->apply(dir->get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
        auto handle = std::make_unique<Handle>(Handle{std::move(*dir), path, full, std::move(*identity)});
        return ServiceFolder(std::move(handle));
    }
    return failure(ERROR_ALREADY_EXISTS);
}

const fs::path& ServiceFolder::path() const {
    return handle_->path;
}

bool ServiceFolder::is_at(const fs::path& path) const {
    const win32::Handle there(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!there) {
        return false;
    }
    auto here_entry = inspect(handle_->dir.get());
    auto there_entry = inspect(there.get());
    return here_entry && there_entry && here_entry->volume == there_entry->volume &&
           here_entry->index == there_entry->index;
}

tl::expected<ServiceFolder, OsError> ServiceFolder::open_private_folder(std::string_view name) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    auto list = service_access(handle_->identity, 0);
    if (!list) {
        return failure(list.error());
    }
    const fs::path full = handle_->full / *wide;
    constexpr ACCESS_MASK rights =
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    constexpr ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto dir =
            open_in(handle_->dir.get(), *wide, rights, share, FILE_OPEN_IF, FILE_DIRECTORY_FILE, (*list)->descriptor());
        if (!dir) {
            if (dir.error() != ERROR_DIRECTORY && dir.error() != ERROR_ACCESS_DENIED) {
                return failure(dir.error());
            }
            if (const DWORD moved = move_aside(full); moved != ERROR_SUCCESS) {
                return failure(moved);
            }
            continue;
        }
        auto what = inspect(dir->get());
        if (!what) {
            return failure(what.error());
        }
        auto security = security_of(dir->get());
        if (!security) {
            return failure(security.error());
        }
        if (what->is_link() || !what->is_directory() || !handle_->identity.is_self(security->owner)) {
            dir->reset();
            if (const DWORD moved = move_aside(full); moved != ERROR_SUCCESS) {
                return failure(moved);
            }
            continue;
        }
        if (const DWORD rc = (*list)->apply(dir->get()); rc != ERROR_SUCCESS) {
            return failure(rc);
        }
        auto identity = ProcessIdentity::current();
        if (!identity) {
            return failure(identity.error());
        }
        auto handle =
            std::make_unique<Handle>(Handle{std::move(*dir), handle_->path / *wide, full, std::move(*identity)});
        return ServiceFolder(std::move(handle));
    }
    return failure(ERROR_ALREADY_EXISTS);
}

tl::expected<OwnedFile, OsError> ServiceFolder::take_file(std::string_view name, std::size_t max_bytes,
                                                          const FileOwner* taker) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    // Opened with DELETE, so that exactly this entry can go, whatever has been put at the name since.
    auto file = open_in(handle_->dir.get(), *wide, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE,
                        share_all, FILE_OPEN, 0);
    if (!file) {
        return failure(file.error());
    }
    auto what = inspect(file->get());
    if (!what) {
        return failure(what.error());
    }
    if (what->is_directory() && !what->is_link()) {
        file->reset();
        (void)move_aside(handle_->full / *wide);
        return failure(ERROR_ACCESS_DENIED);
    }
    auto checked = check_opened(file->get(), max_bytes);
    auto security = security_of(file->get());
    if (!security) {
        return failure(security.error());
    }
    auto owner = owner_of(*security);
    const Privileged& sids = Privileged::get();
    const auto owner_or_service = [&](PSID sid) {
        return sids.service(sid) || sids.owner_rights.is(sid) || ::EqualSid(sid, security->owner);
    };
    const bool attributable = checked && owner && (rights_of_others(*security, owner_or_service) & write_rights) == 0;
    if (attributable && taker && *owner != *taker) {
        return tl::unexpected(OsError{"written by another user", int(ERROR_ACCESS_DENIED)});
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(file->get(), FileDispositionInfo, &disposition, sizeof disposition);
    if (!checked) {
        return failure(checked.error());
    }
    if (!attributable) {
        return tl::unexpected(OsError{"writable by others than its owner", int(ERROR_ACCESS_DENIED)});
    }
    auto data = read_to_end(file->get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return OwnedFile{std::move(*data), std::move(*owner)};
}

tl::expected<void, OsError> ServiceFolder::remove(std::string_view name) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    auto doomed = open_in(handle_->dir.get(), *wide, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, 0);
    if (!doomed) {
        return doomed.error() == ERROR_FILE_NOT_FOUND ? tl::expected<void, OsError>() : failure(doomed.error());
    }
    auto what = inspect(doomed->get());
    if (what && what->is_directory() && !what->is_link()) {
        doomed->reset();
        if (const DWORD moved = move_aside(handle_->full / *wide); moved != ERROR_SUCCESS) {
            return failure(moved);
        }
        return {};
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(doomed->get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        return last_failure();
    }
    return {};
}

tl::expected<void, OsError> ServiceFolder::provide_file(std::string_view name, SharedAccess access) const {
    auto file = handle_->open_provided(name, access, false);
    if (!file) {
        return tl::unexpected(file.error());
    }
    return {};
}

tl::expected<std::string, OsError> ServiceFolder::read_file(std::string_view name, std::size_t max_bytes) const {
    auto file = handle_->open_checked(name, max_bytes, FILE_READ_DATA);
    if (!file) {
        return tl::unexpected(file.error());
    }
    return read_to_end(file->get(), max_bytes);
}

tl::expected<void, OsError> ServiceFolder::check_file(std::string_view name, std::size_t max_bytes) const {
    auto file = handle_->open_checked(name, max_bytes, 0);
    if (!file) {
        return tl::unexpected(file.error());
    }
    return {};
}

tl::expected<void, OsError> ServiceFolder::write_file(std::string_view name, std::string_view data,
                                                      SharedAccess access) const {
    auto file = handle_->open_provided(name, access, true);
    if (!file) {
        return tl::unexpected(file.error());
    }
    return replace_content(file->get(), data);
}

} // namespace tolmar
