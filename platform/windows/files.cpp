// No-follow file access on Windows. Every open passes FILE_FLAG_OPEN_REPARSE_POINT (FILE_OPEN_REPARSE_POINT), so
// a symbolic link, a junction or any other reparse point at the path is opened itself rather than what it points
// at; what was opened is then checked on the handle (type, attributes, link count, size, owner, access list), so
// nothing can be swapped in between the check and the use. Files are opened with every sharing mode, so that a
// reader never keeps the other program from writing and the other way round.
#include "platform/files.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "platform/random_name.h"
#include "platform/system.h"
#include "platform/windows/file_handles.h"
#include "platform/windows/win32.h"

namespace tolmar {

namespace fs = std::filesystem;

namespace windows_files {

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

bool is_real_folder(const fs::path& path) {
    const Handle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) {
        return false;
    }
    auto what = inspect(entry.get());
    return what && what->is_directory() && !what->is_link();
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

tl::expected<void, OsError> replace_content(HANDLE file, std::string_view data) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return last_failure();
    }
    return write_all(file, data);
}

tl::expected<Handle, DWORD> open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                    ULONG disposition, ULONG options, SECURITY_DESCRIPTOR* security) {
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

tl::expected<FolderPlace, OsError> folder_place(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return failure(static_cast<DWORD>(ec.value()));
    }
    if (full.filename().empty()) {
        full = full.parent_path();
    }
    std::wstring name = full.filename().native();
    if (name.empty() || name == L"." || name == L".." || full == full.root_path()) {
        return failure(ERROR_INVALID_NAME);
    }
    return FolderPlace{std::move(full), std::move(name)};
}

DWORD move_aside(const fs::path& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring aside = path.native() + L".moved-" + win32::to_wide_lossy(random_name_part());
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

} // namespace windows_files

namespace {

using namespace windows_files;

constexpr std::string_view another_users_entry = "owned by another user, cannot be replaced";
constexpr std::string_view unsafe_way_prefix = "another user could replace ";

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

// Makes what is created with `list` this user's, rather than given to the token's default owner: an elevated
// administrator's token gives new objects to the Administrators group, and what a user writes into its own
// folder in the service's folder counts only when that user owns it.
tl::expected<std::unique_ptr<AccessList>, DWORD> owned_by_user(tl::expected<std::unique_ptr<AccessList>, DWORD> list,
                                                               const ProcessIdentity& identity) {
    if (list && !::SetSecurityDescriptorOwner((*list)->descriptor(), identity.user(), FALSE)) {
        return tl::unexpected(::GetLastError());
    }
    return list;
}

// The access list of a private file: full access for this user, the local system account and the
// Administrators group; nothing for anyone else, and nothing inherited from the folder. Made with this user as
// its owner.
tl::expected<std::unique_ptr<AccessList>, DWORD> private_access(const ProcessIdentity& identity) {
    const Privileged& sids = Privileged::get();
    return owned_by_user(AccessList::make({{identity.user(), FILE_ALL_ACCESS},
                                           {sids.system.get(), FILE_ALL_ACCESS},
                                           {sids.administrators.get(), FILE_ALL_ACCESS}}),
                         identity);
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
    if (delete_on_close(entry.get())) {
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
            delete_on_close(entry.get())) {
            return ERROR_SUCCESS;
        }
        code = ::GetLastError();
    }
    return code;
}

// Why the entry at `path` could not be removed or replaced (`code`): another user's entry this user may not
// touch, or the error itself. None when the entry is gone since, and the caller may try again.
std::optional<OsError> cannot_replace(const fs::path& path, DWORD code, const ProcessIdentity& identity) {
    const Handle entry(::CreateFileW(path.c_str(), READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) {
        const DWORD gone = ::GetLastError();
        if (gone == ERROR_FILE_NOT_FOUND) {
            return std::nullopt;
        }
        return win32::os_error(code);
    }
    if (auto security = security_of(entry.get()); security && !identity.is_self(security->owner)) {
        return OsError{std::string(another_users_entry), int(ERROR_ACCESS_DENIED)};
    }
    return win32::os_error(code);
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
                // Its owner may have removed it since the removal was refused: then the name is free again.
                if (auto refused = cannot_replace(path, removed, identity)) {
                    return tl::unexpected(std::move(*refused));
                }
                continue;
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
    return tl::unexpected(OsError{std::string(unsafe_way_prefix) + path_display_text(entry), int(ERROR_ACCESS_DENIED)});
}

constexpr DWORD folder_look = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

} // namespace

namespace windows_files {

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

} // namespace windows_files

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
    return error.code == int(ERROR_ACCESS_DENIED) &&
           (error.message == another_users_entry || error.message.starts_with(unsafe_way_prefix));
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

tl::expected<void, OsError> prepare_own_folder(const fs::path& path) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    auto place = folder_place(path);
    if (!place) {
        return tl::unexpected(place.error());
    }
    const fs::path& full = place->full;
    const std::wstring& name = place->name;
    auto parent = open_safe_way(full.parent_path(), *identity);
    if (!parent) {
        return tl::unexpected(parent.error());
    }
    auto list = owned_by_user(own_folder_access(identity->user()), *identity);
    if (!list) {
        return failure(list.error());
    }
    const auto is_self = [&](PSID sid) { return identity->is_self(sid); };
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Made with its list when missing; held with the right to set the list (an owner's) otherwise.
        auto dir = open_in(parent->get(), name, folder_look | WRITE_DAC, share_all, FILE_OPEN_IF, FILE_DIRECTORY_FILE,
                           (*list)->descriptor());
        if (!dir) {
            const DWORD code = dir.error();
            // A file or a link, or a folder this user may not change: whose it is decides the refusal.
            auto entry = open_in(parent->get(), name, folder_look, share_all, FILE_OPEN, 0);
            if (!entry) {
                if (entry.error() == ERROR_FILE_NOT_FOUND) {
                    continue;
                }
                return entry.error() == ERROR_ACCESS_DENIED ? unsafe_way(full) : failure(entry.error());
            }
            auto security = security_of(entry->get());
            if (!security || !identity->is_self(security->owner)) {
                return unsafe_way(full);
            }
            auto what = inspect(entry->get());
            if (what && what->is_directory() && !what->is_link() &&
                folder_standing(*security, is_self, is_self) == FolderStanding::users_alone) {
                return {}; // this user's alone already, only its list may not be set again
            }
            return failure(code); // this user's own file in its place
        }
        auto what = inspect(dir->get());
        if (!what) {
            return failure(what.error());
        }
        auto security = security_of(dir->get());
        if (!security) {
            return failure(security.error());
        }
        const FolderStanding standing = folder_standing(*security, is_self, is_self);
        if (standing == FolderStanding::anothers) {
            return unsafe_way(full);
        }
        if (what->is_link()) {
            return failure(ERROR_CANT_RESOLVE_FILENAME); // this user's own link to a folder
        }
        if (standing == FolderStanding::users_but_open) {
            if (const DWORD rc = (*list)->apply(dir->get()); rc != ERROR_SUCCESS) {
                return failure(rc);
            }
        }
        return {};
    }
    return failure(ERROR_ALREADY_EXISTS);
}

tl::expected<void, OsError> place_file(const fs::path& path, std::string_view data) {
    auto identity = ProcessIdentity::current();
    if (!identity) {
        return failure(identity.error());
    }
    const fs::path staged =
        path.parent_path() / (L"." + path.filename().native() + L"." + win32::to_wide_lossy(random_name_part()));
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
            if (!refused || !is_another_users_entry(*refused)) {
                ::Sleep(50);
                continue;
            }
        }
        (void)::DeleteFileW(staged.c_str());
        if (held) {
            auto refused = cannot_replace(path, code, *identity);
            return tl::unexpected(refused ? std::move(*refused) : win32::os_error(code));
        }
        return failure(code);
    }
}

} // namespace tolmar
