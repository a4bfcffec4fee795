// The service folder on Windows: an access list that lets the Users group add files and gives the creator of a
// file full control over it (CREATOR OWNER), while nobody but SYSTEM and the Administrators group may delete
// what is in the folder. The folder is held open without FILE_SHARE_DELETE, so it cannot be renamed or removed
// while it is held; its files are opened relative to that handle (NtCreateFile with a root directory) and
// checked on the handle they were opened with (type, link count, size, owner, access list). A user folder in it
// has a protected access list of its user, SYSTEM and the Administrators group, and that user as its owner; the
// service's answers there are for that user alone to read.
#include "platform/service_folder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "platform/windows/file_handles.h"
#include "platform/windows/win32.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace windows_files;

// The owner in `security`, as FileOwner gives it.
tl::expected<FileOwner, DWORD> owner_of(const Security& security) {
    wchar_t* text = nullptr;
    if (security.owner == nullptr || !::ConvertSidToStringSidW(security.owner, &text)) {
        return tl::unexpected(security.owner == nullptr ? DWORD(ERROR_INVALID_SID) : ::GetLastError());
    }
    const LocalMemory held(text);
    return FileOwner{win32::from_wide_lossy(text), Privileged::get().service(security.owner)};
}

// The identity of the regular file behind `file` (opened with FILE_READ_ATTRIBUTES and READ_CONTROL).
tl::expected<FileIdentity, DWORD> identity_of(HANDLE file) {
    auto what = inspect(file);
    if (!what) {
        return tl::unexpected(what.error());
    }
    if (!what->is_regular()) {
        return tl::unexpected(DWORD(ERROR_INVALID_PARAMETER));
    }
    FILETIME written{};
    if (!::GetFileTime(file, nullptr, nullptr, &written)) {
        return tl::unexpected(::GetLastError());
    }
    auto security = security_of(file);
    if (!security) {
        return tl::unexpected(security.error());
    }
    auto owner = owner_of(*security);
    if (!owner) {
        return tl::unexpected(owner.error());
    }
    const auto changed =
        static_cast<std::int64_t>((std::uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    return FileIdentity{what->volume, what->index, changed, std::move(*owner)};
}

// What the readers of a file that the service writes may do with it: read it, or nothing.
DWORD users_on_file(SharedAccess access) {
    return access == SharedAccess::read_only ? FILE_GENERIC_READ : 0;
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

// The security identifier that the name of a user folder stands for: "S-1-", then decimal numbers without a
// leading zero, each after a single dash, at least two of them, that the system reads as a SID and writes back
// as the same text (so no number lies past its range). Names are case-insensitive on Windows, so "s-1-..."
// names the very folder "S-1-..." does: both stand for the SID. None for anything else.
std::optional<Sid> user_sid_of(std::string_view name) {
    if (name.size() < 6 || name.size() > 200 || (name[0] != 'S' && name[0] != 's') || name.substr(1, 3) != "-1-") {
        return std::nullopt;
    }
    std::size_t numbers = 0;
    for (std::size_t i = 4;; ++i) {
        const std::size_t start = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
            ++i;
        }
        if (i == start || (name[start] == '0' && i - start > 1)) {
            return std::nullopt;
        }
        ++numbers;
        if (i == name.size()) {
            break;
        }
        if (name[i] != '-') {
            return std::nullopt;
        }
    }
    if (numbers < 2) {
        return std::nullopt;
    }
    std::wstring wide(name.begin(), name.end());
    wide[0] = L'S';
    Sid sid = Sid::from_text(wide.c_str());
    wchar_t* text = nullptr;
    if (sid.get() == nullptr || !::ConvertSidToStringSidW(sid.get(), &text)) {
        return std::nullopt;
    }
    const LocalMemory held(text);
    if (wide != text) {
        return std::nullopt;
    }
    return sid;
}

// For its life, lets this thread open any entry to change its owner and access list, and make any account its
// owner (SeRestorePrivilege, SeBackupPrivilege and SeTakeOwnershipPrivilege, which the local system account
// holds without having them enabled), on a copy of the process's token of the thread's own, so the rest of the
// process goes on without them. Where they are not held, it changes nothing.
class OwnerRights {
public:
    OwnerRights() {
        if (!::ImpersonateSelf(SecurityImpersonation)) {
            return;
        }
        impersonating_ = true;
        HANDLE raw = nullptr;
        if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) {
            return;
        }
        const win32::Handle token(raw);
        for (const wchar_t* name : {L"SeRestorePrivilege", L"SeBackupPrivilege", L"SeTakeOwnershipPrivilege"}) {
            TOKEN_PRIVILEGES wanted{};
            wanted.PrivilegeCount = 1;
            wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (::LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) {
                (void)::AdjustTokenPrivileges(token.get(), FALSE, &wanted, 0, nullptr, nullptr);
            }
        }
    }
    OwnerRights(const OwnerRights&) = delete;
    OwnerRights& operator=(const OwnerRights&) = delete;
    ~OwnerRights() {
        if (impersonating_) {
            (void)::RevertToSelf();
        }
    }

private:
    bool impersonating_ = false;
};

// How the service holds a folder, its own or a user's: with the rights to list it, pass through it and set its
// owner and access list, shared for reading and writing but not for deletion, so that it opens only while
// nobody holds it with the right to rename it, and nobody renames or removes it while it is held.
constexpr ACCESS_MASK held_folder_rights =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr ULONG held_folder_share = FILE_SHARE_READ | FILE_SHARE_WRITE;

tl::unexpected<OsError> refusal(const char* text) {
    return tl::unexpected(OsError{text, int(ERROR_ACCESS_DENIED)});
}

} // namespace

bool is_user_id_name(std::string_view name) {
    return user_sid_of(name).has_value();
}

tl::expected<FileOwner, OsError> owner_of_file(const fs::path& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused (access denied); a pipe or device is no regular file.
    const win32::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return last_failure();
    }
    if (auto checked = check_opened(file.get(), SIZE_MAX); !checked) {
        return failure(checked.error());
    }
    auto security = security_of(file.get());
    if (!security) {
        return failure(security.error());
    }
    if (!only_its_owner_writes(*security)) {
        return refusal("writable by others than its owner");
    }
    auto owner = owner_of(*security);
    if (!owner) {
        return failure(owner.error());
    }
    return std::move(*owner);
}

struct ServiceFolder::Handle {
    win32::Handle dir;
    fs::path path; // as given
    fs::path full; // absolute
    ProcessIdentity identity;
    // In a user folder, its user: the one reader of the service's answers there (elsewhere the Users group).
    std::optional<Sid> user;

    // Opens `name` as a regular file of this process's user with `access` for the Users group, replacing
    // whatever else stands at the name; `writing` asks for a handle open for writing its data (a created file
    // always is).
    tl::expected<win32::Handle, OsError> open_provided(std::string_view name, SharedAccess access, bool writing) const {
        auto wide = entry_name(name);
        if (!wide) {
            return failure(wide.error());
        }
        const PSID reader = user ? user->get() : Privileged::get().users.get();
        auto list = service_access(identity, reader, users_on_file(access));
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
                if (const DWORD removed = remove_entry(*wide); removed != ERROR_SUCCESS) {
                    return failure(removed);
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

    // Removes the entry `name`: a file or a link deleted, a real folder moved aside. Gone already: fine.
    DWORD remove_entry(const std::wstring& name) const {
        auto doomed = open_in(dir.get(), name, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, 0);
        if (!doomed) {
            return doomed.error() == ERROR_FILE_NOT_FOUND ? DWORD(ERROR_SUCCESS) : doomed.error();
        }
        auto what = inspect(doomed->get());
        if (what && what->is_directory() && !what->is_link()) {
            doomed->reset();
            return move_aside(full / name);
        }
        return delete_on_close(doomed->get()) ? DWORD(ERROR_SUCCESS) : ::GetLastError();
    }

    // Removes the entry `name`, whatever it is, or moves it aside where it cannot be removed (a folder, a file
    // held open without delete sharing, a read-only one). Gone already: fine.
    DWORD clear(const std::wstring& name) const {
        auto doomed =
            open_in(dir.get(), name, DELETE | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT);
        if (!doomed) {
            return doomed.error() == ERROR_FILE_NOT_FOUND ? DWORD(ERROR_SUCCESS) : move_aside(full / name);
        }
        auto what = inspect(doomed->get());
        if (what && what->is_directory() && !what->is_link()) {
            doomed->reset();
            return move_aside(full / name);
        }
        return delete_or_move_aside(*doomed, name);
    }

    // Removes the entry behind `file` (opened with DELETE), or moves the name aside where that is refused.
    DWORD delete_or_move_aside(win32::Handle& file, const std::wstring& name) const {
        if (delete_on_close(file.get())) {
            return ERROR_SUCCESS;
        }
        file.reset();
        return move_aside(full / name);
    }

    // An entry opened once to be read and then removed or kept: its name, its handle (with DELETE, so that
    // exactly this entry can go, whatever has been put at the name since) and what it was when opened.
    struct OpenedEntry {
        std::wstring name;
        win32::Handle file;
        Entry what;
    };

    // Opens the entry `name` for reading, whatever it is. What cannot be opened so stays where it is.
    tl::expected<OpenedEntry, OsError> open_entry(std::string_view name) const {
        auto wide = entry_name(name);
        if (!wide) {
            return failure(wide.error());
        }
        auto file = open_in(dir.get(), *wide, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, share_all,
                            FILE_OPEN, 0);
        if (!file) {
            return failure(file.error());
        }
        auto what = inspect(file->get());
        if (!what) {
            return failure(what.error());
        }
        return OpenedEntry{std::move(*wide), std::move(*file), *what};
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
    auto place = folder_place(path);
    if (!place) {
        return tl::unexpected(place.error());
    }
    const fs::path& full = place->full;
    const std::wstring& name = place->name;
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
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto dir = open_in(parent->get(), name, held_folder_rights, held_folder_share, FILE_OPEN, FILE_DIRECTORY_FILE);
        if (!dir) {
            if (dir.error() == ERROR_FILE_NOT_FOUND) {
                auto made = open_in(parent->get(), name, held_folder_rights, held_folder_share, FILE_CREATE,
                                    FILE_DIRECTORY_FILE, (*list)->descriptor());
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
        auto handle = std::make_unique<Handle>(Handle{std::move(*dir), path, full, std::move(*identity), std::nullopt});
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
    auto list = service_access(handle_->identity, nullptr, 0);
    if (!list) {
        return failure(list.error());
    }
    const fs::path full = handle_->full / *wide;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto dir = open_in(handle_->dir.get(), *wide, held_folder_rights, held_folder_share, FILE_OPEN_IF,
                           FILE_DIRECTORY_FILE, (*list)->descriptor());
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
        auto handle = std::make_unique<Handle>(
            Handle{std::move(*dir), handle_->path / *wide, full, std::move(*identity), std::nullopt});
        return ServiceFolder(std::move(handle));
    }
    return failure(ERROR_ALREADY_EXISTS);
}

tl::expected<OwnedFile, OsError> ServiceFolder::take_file(std::string_view name, std::size_t max_bytes,
                                                          const FileOwner* taker) const {
    auto opened = handle_->open_entry(name);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    win32::Handle& file = opened->file;
    const Entry& what = opened->what;
    if (what.is_directory() && !what.is_link()) {
        file.reset();
        (void)move_aside(handle_->full / opened->name);
        return failure(ERROR_ACCESS_DENIED);
    }
    auto checked = check_opened(file.get(), max_bytes);
    auto security = security_of(file.get());
    if (!security) {
        return failure(security.error());
    }
    auto owner = owner_of(*security);
    const bool attributable = checked && owner && only_its_owner_writes(*security);
    if (attributable && taker && *owner != *taker) {
        return tl::unexpected(OsError{"written by another user", int(ERROR_ACCESS_DENIED)});
    }
    (void)delete_on_close(file.get());
    if (!checked) {
        return failure(checked.error());
    }
    if (!attributable) {
        return tl::unexpected(OsError{"writable by others than its owner", int(ERROR_ACCESS_DENIED)});
    }
    auto data = read_to_end(file.get(), max_bytes);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return OwnedFile{std::move(*data), std::move(*owner)};
}

tl::expected<FileIdentity, OsError> ServiceFolder::identify(std::string_view name) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    auto file = open_in(handle_->dir.get(), *wide, FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE);
    if (!file) {
        return failure(file.error());
    }
    auto identity = identity_of(file->get());
    if (!identity) {
        return failure(identity.error());
    }
    return std::move(*identity);
}

tl::expected<bool, OsError> ServiceFolder::remove_if_same(std::string_view name, const FileIdentity& identity) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    // Opened with DELETE, so that what is compared is what goes.
    auto file = open_in(handle_->dir.get(), *wide, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE);
    if (!file) {
        if (file.error() == ERROR_FILE_NOT_FOUND) {
            return false;
        }
        return failure(file.error());
    }
    auto now = identity_of(file->get());
    if (!now || *now != identity) {
        return false;
    }
    if (!delete_on_close(file->get())) {
        return last_failure();
    }
    return true;
}

tl::expected<void, OsError> ServiceFolder::remove(std::string_view name) const {
    auto wide = entry_name(name);
    if (!wide) {
        return failure(wide.error());
    }
    if (const DWORD removed = handle_->remove_entry(*wide); removed != ERROR_SUCCESS) {
        return failure(removed);
    }
    return {};
}

tl::expected<std::vector<std::string>, OsError> ServiceFolder::entries() const {
    // Read through a handle of its own, opened anew on the folder behind the held one: a handle's listing may
    // be what it was when first read (Wine reads it once). 64 KiB of records at a time, aligned for them.
    const win32::Handle listing(
        ::ReOpenFile(handle_->dir.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all, FILE_FLAG_BACKUP_SEMANTICS));
    if (!listing) {
        return last_failure();
    }
    std::vector<std::uint64_t> buffer(8192);
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    std::vector<std::string> names;
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(listing.get(), kind, buffer.data(), bytes)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND) {
                return names;
            }
            return failure(code);
        }
        kind = FileIdBothDirectoryInfo;
        const auto* record = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            // A name that is not valid UTF-16 has no text that would name it again: left out.
            if (name != L"." && name != L"..") {
                if (auto text = win32::from_wide(name)) {
                    names.push_back(std::move(*text));
                }
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            record += entry->NextEntryOffset;
        }
    }
}

tl::expected<ServiceFolder, OsError> ServiceFolder::claim_user_folder(std::string_view id) const {
    auto user = user_sid_of(id);
    if (!user) {
        return failure(ERROR_INVALID_PARAMETER);
    }
    const std::wstring name = win32::to_wide_lossy(id);
    const ProcessIdentity& identity = handle_->identity;
    auto list = own_folder_access(user->get(), identity.user());
    if (!list) {
        return failure(list.error());
    }
    const auto is_user = [&](PSID sid) { return user->is(sid); };
    const auto user_or_service = [&](PSID sid) { return user->is(sid) || ::EqualSid(sid, identity.user()); };
    // Whoever made the folder may have left the service no rights on it: the owner rights open it anyway.
    const OwnerRights owner_rights;
    // Held as the service folder is, so the folder taken over is the one at the name.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto dir = open_in(handle_->dir.get(), name, held_folder_rights, held_folder_share, FILE_OPEN,
                           FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
        if (!dir) {
            if (dir.error() == ERROR_FILE_NOT_FOUND) {
                return failure(ERROR_FILE_NOT_FOUND);
            }
            if (dir.error() != ERROR_DIRECTORY && dir.error() != ERROR_ACCESS_DENIED) {
                return failure(dir.error());
            }
            // A file, or an entry even the owner rights do not open: a new folder of the user's in its place.
            if (const DWORD cleared = handle_->clear(name); cleared != ERROR_SUCCESS) {
                return failure(cleared);
            }
            auto made = open_in(handle_->dir.get(), name, held_folder_rights, held_folder_share, FILE_CREATE,
                                FILE_DIRECTORY_FILE, (*list)->descriptor());
            if (!made) {
                if (made.error() == ERROR_ALREADY_EXISTS || made.error() == ERROR_FILE_EXISTS) {
                    continue; // someone put something at the name in between: looked at again
                }
                return failure(made.error());
            }
            dir = std::move(made);
        }
        auto what = inspect(dir->get());
        if (!what) {
            return failure(what.error());
        }
        if (what->is_link() || !what->is_directory()) {
            // A junction or a link to a folder: the link goes, what it leads to stays.
            dir->reset();
            if (const DWORD cleared = handle_->clear(name); cleared != ERROR_SUCCESS) {
                return failure(cleared);
            }
            continue;
        }
        auto security = security_of(dir->get());
        if (!security) {
            return failure(security.error());
        }
        // The owner and the list in one change, through the handle opened before: whoever had the folder can
        // neither give it back to themselves nor put anything in it afterwards.
        if (folder_standing(*security, is_user, user_or_service) != FolderStanding::users_alone) {
            const DWORD rc = ::SetSecurityInfo(dir->get(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                   PROTECTED_DACL_SECURITY_INFORMATION,
                                               user->get(), nullptr, (*list)->acl(), nullptr);
            if (rc != ERROR_SUCCESS) {
                return failure(rc);
            }
        }
        auto handle = std::make_unique<Handle>(
            Handle{std::move(*dir), handle_->path / name, handle_->full / name, identity, *user});
        return ServiceFolder(std::move(handle));
    }
    return failure(ERROR_ALREADY_EXISTS);
}

tl::expected<OwnedFile, OsError> ServiceFolder::read_owned(std::string_view name, std::size_t max_bytes,
                                                           std::string_view owner_id) const {
    const auto writer = user_sid_of(owner_id);
    // What is refused is the very entry that goes. An entry that cannot even be opened stays: its user, who may
    // change everything in its folder, replaces it.
    auto opened = handle_->open_entry(name);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    win32::Handle& file = opened->file;
    const std::wstring& wide = opened->name;
    const Entry& what = opened->what;
    const auto refuse = [&](OsError error) -> tl::expected<OwnedFile, OsError> {
        if (what.is_directory() && !what.is_link()) {
            file.reset();
            (void)move_aside(handle_->full / wide);
        } else {
            (void)handle_->delete_or_move_aside(file, wide);
        }
        return tl::unexpected(std::move(error));
    };
    if (auto checked = check_opened(file.get(), max_bytes); !checked) {
        return refuse(win32::os_error(checked.error()));
    }
    auto security = security_of(file.get());
    if (!security) {
        return failure(security.error());
    }
    auto owner = owner_of(*security);
    if (!owner || !writer || !writer->is(security->owner)) {
        return refuse(OsError{"written by another user", int(ERROR_ACCESS_DENIED)});
    }
    if (!only_its_owner_writes(*security)) {
        return refuse(OsError{"writable by others than its owner", int(ERROR_ACCESS_DENIED)});
    }
    auto data = read_to_end(file.get(), max_bytes);
    if (!data) {
        if (data.error().code == int(ERROR_FILE_TOO_LARGE)) {
            return refuse(data.error());
        }
        return tl::unexpected(data.error());
    }
    return OwnedFile{std::move(*data), std::move(*owner)};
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
