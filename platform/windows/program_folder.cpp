// The program folder check on Windows: the owner and access list of every entry, read with GetSecurityInfo from
// the handle of the entry itself, opened without following a reparse point (a link or junction is refused).
#include "platform/program_folder.h"

#include <optional>
#include <string>

#include "platform/system.h"
#include "platform/windows/file_handles.h"
#include "platform/windows/win32.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using windows_files::Handle;

constexpr const char* machine_accounts = "SYSTEM, the Administrators group and TrustedInstaller";

// What nobody but the machine's own accounts may be granted on an entry of each kind.
DWORD protected_rights(ProgramEntry kind) {
    switch (kind) {
    case ProgramEntry::file:
        return windows_files::write_rights;
    case ProgramEntry::folder:
        return windows_files::write_rights | FILE_DELETE_CHILD;
    case ProgramEntry::folder_above:
        return windows_files::change_rights;
    }
    return FILE_ALL_ACCESS;
}

class Check {
public:
    explicit Check(fs::path folder) : folder_(std::move(folder)) {
#ifdef TOLMAR_TEST_HOOKS
        if (environment_variable(test_trust_own_user_variable) == "1") {
            if (auto identity = windows_files::ProcessIdentity::current()) {
                own_user_ = std::move(*identity);
            }
        }
#endif
    }

    // Checks the entry at `path` as `kind`. Gives whether it exists (when `may_be_missing`); fails with the text.
    tl::expected<bool, std::string> entry(const fs::path& path, ProgramEntry kind, bool may_be_missing = false) const {
        const Handle handle(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, windows_files::share_all,
                                          nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle) {
            const DWORD code = ::GetLastError();
            if (may_be_missing && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
                return false;
            }
            return refuse(path, "cannot be checked: " + win32::os_error(code).text());
        }
        auto what = windows_files::inspect(handle.get());
        if (!what) {
            return refuse(path, "cannot be checked: " + win32::os_error(what.error()).text());
        }
        if (what->is_link()) {
            return refuse(path, "is a link");
        }
        const bool right_kind = kind == ProgramEntry::file ? what->is_regular() : what->is_directory();
        auto security = windows_files::security_of(handle.get());
        if (!security) {
            return refuse(path, "cannot be checked: " + win32::os_error(security.error()).text());
        }
        if (!right_kind ||
            !only_the_machine_may_change(security->descriptor.get(), kind, own_user_ ? own_user_->user() : nullptr)) {
            return refuse(path, std::string("can be changed by others than ") + machine_accounts);
        }
        return true;
    }

    tl::unexpected<std::string> refuse(const fs::path& path, const std::string& why) const {
        return tl::unexpected(path_display_text(folder_) +
                              " is not safe to run the service from: " + path_display_text(path) + " " + why);
    }

private:
    fs::path folder_;
    std::optional<windows_files::ProcessIdentity> own_user_;
};

} // namespace

bool only_the_machine_may_change(const void* security_descriptor, ProgramEntry kind, const void* also_machine) {
    auto* descriptor = const_cast<void*>(security_descriptor);
    if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) {
        return false;
    }
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr) {
        return false;
    }
    const auto& sids = windows_files::Privileged::get();
    auto* also = const_cast<void*>(also_machine);
    const auto holds_the_machine = [&](PSID sid) {
        return sids.holds_the_machine(sid) || (also != nullptr && ::EqualSid(sid, also));
    };
    // The owner may always change the access list, whatever it says.
    if (!holds_the_machine(owner)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL dacl_defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted)) {
        return false;
    }
    windows_files::Security security;
    security.owner = owner;
    security.dacl = present ? dacl : nullptr;
    // "Owner rights" stands for the owner, one of the machine's own accounts here.
    const auto machine = [&](PSID sid) { return holds_the_machine(sid) || sids.owner_rights.is(sid); };
    return (windows_files::rights_of_others(security, machine) & protected_rights(kind)) == 0;
}

tl::expected<void, std::string> check_program_folder(const fs::path& given) {
    const fs::path program = given.lexically_normal();
    const fs::path folder = program.parent_path();
    const Check check(folder);
    if (!program.is_absolute() || !program.has_filename() || folder == program) {
        return check.refuse(program, "is no full path of a program");
    }

    // The folders above, from the root of the volume down, then the program's folder.
    fs::path path = folder.root_path();
    if (auto root = check.entry(path, path == folder ? ProgramEntry::folder : ProgramEntry::folder_above); !root) {
        return tl::unexpected(root.error());
    }
    for (const auto& part : folder.relative_path()) {
        if (part.empty()) {
            continue; // a trailing separator
        }
        path /= part;
        if (auto step = check.entry(path, path == folder ? ProgramEntry::folder : ProgramEntry::folder_above); !step) {
            return tl::unexpected(step.error());
        }
    }

    if (auto self = check.entry(program, ProgramEntry::file); !self) {
        return tl::unexpected(self.error());
    }

    // The wireguard.exe the service runs: beside the program, else in its resources folder.
    const std::string wireguard = executable_name("wireguard");
    const fs::path beside = folder / path_from_utf8(wireguard);
    auto found = check.entry(beside, ProgramEntry::file, true);
    if (!found) {
        return tl::unexpected(found.error());
    }
    if (*found) {
        return {};
    }
    const fs::path resources = folder / L"resources";
    auto has_resources = check.entry(resources, ProgramEntry::folder, true);
    if (!has_resources) {
        return tl::unexpected(has_resources.error());
    }
    if (*has_resources) {
        if (auto inside = check.entry(resources / path_from_utf8(wireguard), ProgramEntry::file, true); !inside) {
            return tl::unexpected(inside.error());
        }
    }
    return {};
}

} // namespace tolmar
