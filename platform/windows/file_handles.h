// What the checked file functions (files.cpp) and the service folder (service_folder.cpp) share on Windows: the
// handle type, the checks made on an opened handle, the accounts and access lists, and the safe way to a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <tl/expected.hpp>

#include "platform/process.h" // OsError
#include "platform/windows/win32.h"

namespace tolmar::windows_files {

using win32::Handle;

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline tl::unexpected<OsError> failure(DWORD code) {
    return tl::unexpected(win32::os_error(code));
}

inline tl::unexpected<OsError> last_failure() {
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

tl::expected<Entry, DWORD> inspect(HANDLE handle);

// What an opened file must be to be read or handed on: a regular file (no reparse point, folder, pipe or
// device) with a single link and at most `max_bytes`, the size taken before anything is read.
tl::expected<Entry, DWORD> check_opened(HANDLE handle, std::size_t max_bytes);

// Reads to the end, refusing a file that has grown past `max_bytes` since it was checked.
tl::expected<std::string, OsError> read_to_end(HANDLE file, std::size_t max_bytes);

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

tl::expected<Security, DWORD> security_of(HANDLE handle);

inline constexpr DWORD write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
inline constexpr DWORD read_rights = FILE_READ_DATA;
// What lets someone rename or replace a folder or what is in it, or give themselves that right.
inline constexpr DWORD change_rights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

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

// What lets someone put something into a folder, change what is in it, or change the folder itself.
inline constexpr DWORD folder_write_rights = write_rights | FILE_DELETE_CHILD;

// Whether nobody but the owner of the object (and SYSTEM, the Administrators group) may write to it: so what is
// in it counts as its owner's words.
inline bool only_its_owner_writes(const Security& security) {
    if (security.owner == nullptr) {
        return false;
    }
    const Privileged& sids = Privileged::get();
    const auto owner_or_service = [&](PSID sid) {
        return sids.service(sid) || sids.owner_rights.is(sid) || ::EqualSid(sid, security.owner);
    };
    return (rights_of_others(security, owner_or_service) & write_rights) == 0;
}

// How a folder stands for the user it is to be the folder of: that user's (`is_owner` holds for its owner) and
// nobody else's (nobody for whom `is_trusted` is false, SYSTEM and the Administrators group aside, has any right
// on it), that user's but open to others, or another's.
enum class FolderStanding { users_alone, users_but_open, anothers };

template <typename IsOwner, typename IsTrusted>
FolderStanding folder_standing(const Security& security, IsOwner is_owner, IsTrusted is_trusted) {
    if (security.owner == nullptr || !is_owner(security.owner)) {
        return FolderStanding::anothers;
    }
    const Privileged& sids = Privileged::get();
    const auto trusted = [&](PSID sid) { return sids.service(sid) || sids.owner_rights.is(sid) || is_trusted(sid); };
    return rights_of_others(security, trusted) == 0 ? FolderStanding::users_alone : FolderStanding::users_but_open;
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

// The access list of a user's own folder: full access for `user`, for `also` when given (a process that is
// neither SYSTEM nor an administrator and works in the folder), SYSTEM and the Administrators group, on the
// folder and everything made in it; nothing for anyone else, nothing inherited.
inline tl::expected<std::unique_ptr<AccessList>, DWORD> own_folder_access(PSID user, PSID also = nullptr) {
    const Privileged& sids = Privileged::get();
    constexpr BYTE everything_in_it = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<AccessList::Grant> grants{{user, FILE_ALL_ACCESS, everything_in_it},
                                          {sids.system.get(), FILE_ALL_ACCESS, everything_in_it},
                                          {sids.administrators.get(), FILE_ALL_ACCESS, everything_in_it}};
    if (also != nullptr && !::EqualSid(also, user) && !sids.service(also)) {
        grants.push_back({also, FILE_ALL_ACCESS, everything_in_it});
    }
    return AccessList::make(grants);
}

// The access list of a file the service writes, or of its private folder, with `readers` for `reader` (the
// Users group, or in a user folder that user alone): full access for the local system account, the
// Administrators group and this process's user.
inline tl::expected<std::unique_ptr<AccessList>, DWORD> service_access(const ProcessIdentity& identity, PSID reader,
                                                                       DWORD readers) {
    const Privileged& sids = Privileged::get();
    std::vector<AccessList::Grant> grants{{sids.system.get(), FILE_ALL_ACCESS},
                                          {sids.administrators.get(), FILE_ALL_ACCESS}};
    if (!sids.service(identity.user())) {
        grants.push_back({identity.user(), FILE_ALL_ACCESS});
    }
    if (readers != 0) {
        grants.push_back({reader, readers});
    }
    return AccessList::make(grants);
}

// The access list of the service folder: full access for the local system account, the Administrators group
// and this process's user, on the folder and everything made in it; the Users group may list the folder and
// add files and folders to it, nothing more; and the creator of an entry gets full control over it (CREATOR
// OWNER, passed on to what is made in the folder, not to the folder itself). Nobody else may delete, rename or
// replace another's entry: that takes DELETE on the entry or FILE_DELETE_CHILD on the folder.
inline tl::expected<std::unique_ptr<AccessList>, DWORD> shared_folder_access(const ProcessIdentity& identity,
                                                                             DWORD users) {
    const Privileged& sids = Privileged::get();
    constexpr BYTE everything_in_it = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<AccessList::Grant> grants{{sids.system.get(), FILE_ALL_ACCESS, everything_in_it},
                                          {sids.administrators.get(), FILE_ALL_ACCESS, everything_in_it}};
    if (!sids.service(identity.user())) {
        grants.push_back({identity.user(), FILE_ALL_ACCESS, everything_in_it});
    }
    grants.push_back({sids.users.get(), users});
    grants.push_back(
        {sids.creator_owner.get(), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE});
    return AccessList::make(grants);
}

// What the Users group may do with the service folder: list it, pass through and add files and folders, nothing
// else.
inline constexpr DWORD users_on_folder = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                         FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
// Whether what stands at `path` is a real folder (not a link to one). Looks without following anything.
bool is_real_folder(const std::filesystem::path& path);

// Marks the entry behind `file` (opened with DELETE) to be removed when its last handle is closed; fails as
// SetFileInformationByHandle does (GetLastError).
inline bool delete_on_close(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Truncates the file behind `file` and writes `data` whole.
tl::expected<void, OsError> replace_content(HANDLE file, std::string_view data);

// Opens `name` relative to the folder behind `dir` (NtCreateFile with a root directory); `security`, when
// given, is the descriptor of an object it creates. Gives the Windows error code on failure.
tl::expected<Handle, DWORD> open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                    ULONG disposition, ULONG options, SECURITY_DESCRIPTOR* security = nullptr);

// Renames the entry at `path` out of the way ("<name>.moved-<random hex>"), never over anything; fine when it
// is gone already.
DWORD move_aside(const std::filesystem::path& path);

// A folder's path made absolute and plain (a trailing separator dropped), with its own name in the folder above
// it.
struct FolderPlace {
    std::filesystem::path full;
    std::wstring name;
};

// Where the folder `path` stands; ERROR_INVALID_NAME for a path that names no folder inside another (a root, "."
// or "..").
tl::expected<FolderPlace, OsError> folder_place(const std::filesystem::path& path);

// Opens the folder `parent`, making what is missing of it, after checking that no other user can change the way
// to it: every entry of the path as written (links included), then every folder of the place it leads to, the
// latter opened one step at a time relative to the one before and without following reparse points, so the
// handle returned is the folder that was checked. Missing folders are made only inside folders already checked,
// one at a time, with the rights they inherit.
tl::expected<Handle, OsError> open_safe_way(const std::filesystem::path& parent, const ProcessIdentity& identity);

} // namespace tolmar::windows_files
