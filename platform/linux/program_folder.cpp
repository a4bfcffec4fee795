// The program folder check on Linux: the mode and owner of every entry, read with fstat from a descriptor
// opened relative to the folder before it without following a link (O_PATH | O_NOFOLLOW opens a link itself,
// which fstat then shows as one). Access lists are not looked at.
#include "platform/program_folder.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/file_handles.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tolmar {
namespace {

using linux_files::Fd;

constexpr int look_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

class Check {
public:
    explicit Check(std::filesystem::path folder) : folder_(std::move(folder)) {
#ifdef TOLMAR_TEST_HOOKS
        if (environment_variable(test_trust_own_user_variable) == "1") {
            own_user_ = MachineUser{::geteuid(), ::getegid()};
        }
#endif
    }

    // Opens `name` in `dir` (or the root folder when `dir` is negative) and checks it as `kind`. Gives the
    // descriptor, or an invalid one when it is missing and `may_be_missing`; fails with the text.
    tl::expected<Fd, std::string> entry(int dir, const std::string& name, const std::filesystem::path& path,
                                        ProgramEntry kind, bool may_be_missing = false) const {
        Fd fd(dir < 0 ? ::open(name.c_str(), look_flags) : ::openat(dir, name.c_str(), look_flags));
        if (!fd.valid()) {
            if (errno == ENOENT && may_be_missing) {
                return Fd();
            }
            return refuse(path, "cannot be checked: " + OsError::from_errno(errno).text());
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) {
            return refuse(path, "cannot be checked: " + OsError::from_errno(errno).text());
        }
        if (S_ISLNK(info.st_mode)) {
            return refuse(path, "is a link");
        }
        if (!only_the_machine_may_change(info, kind, own_user_ ? &*own_user_ : nullptr)) {
            return refuse(path, "can be changed by others than root");
        }
        return fd;
    }

    tl::unexpected<std::string> refuse(const std::filesystem::path& path, const std::string& why) const {
        return tl::unexpected(path_display_text(folder_) +
                              " is not safe to run the service from: " + path_display_text(path) + " " + why);
    }

private:
    std::filesystem::path folder_;
    std::optional<MachineUser> own_user_;
};

} // namespace

bool only_the_machine_may_change(const struct stat& info, ProgramEntry kind, const MachineUser* also_machine) {
    const bool machine_owner = info.st_uid == 0 || (also_machine != nullptr && info.st_uid == also_machine->uid);
    if (S_ISLNK(info.st_mode) || !machine_owner) {
        return false;
    }
    if (kind == ProgramEntry::file ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
        return false;
    }
    const bool machine_group = info.st_gid == 0 || (also_machine != nullptr && info.st_gid == also_machine->gid);
    const bool group_writes = (info.st_mode & S_IWGRP) != 0 && !machine_group;
    if (!group_writes && (info.st_mode & S_IWOTH) == 0) {
        return true;
    }
    // In a sticky folder others may add entries, never rename or remove root's.
    return kind == ProgramEntry::folder_above && (info.st_mode & S_ISVTX) != 0;
}

tl::expected<void, std::string> check_program_folder(const std::filesystem::path& given) {
    const std::filesystem::path program = given.lexically_normal();
    const std::filesystem::path folder = program.parent_path();
    const Check check(folder);
    if (!program.is_absolute() || !program.has_filename() || folder == program) {
        return check.refuse(program, "is no full path of a program");
    }

    // The folders above, from the root down, then the program's folder.
    auto at =
        check.entry(-1, "/", "/", folder == folder.root_path() ? ProgramEntry::folder : ProgramEntry::folder_above);
    if (!at) {
        return tl::unexpected(at.error());
    }
    Fd dir = std::move(*at);
    std::filesystem::path path = folder.root_path();
    for (auto part = std::next(folder.begin()); part != folder.end(); ++part) {
        if (part->empty()) {
            continue; // a trailing separator
        }
        path /= *part;
        const bool last = path == folder;
        auto next =
            check.entry(dir.get(), part->string(), path, last ? ProgramEntry::folder : ProgramEntry::folder_above);
        if (!next) {
            return tl::unexpected(next.error());
        }
        dir = std::move(*next);
    }

    if (auto self = check.entry(dir.get(), program.filename().string(), program, ProgramEntry::file); !self) {
        return tl::unexpected(self.error());
    }

    // The wireguard the service runs: beside the program, else in its resources folder.
    const std::string wireguard = executable_name("wireguard");
    auto beside = check.entry(dir.get(), wireguard, folder / wireguard, ProgramEntry::file, true);
    if (!beside) {
        return tl::unexpected(beside.error());
    }
    if (beside->valid()) {
        return {};
    }
    auto resources = check.entry(dir.get(), "resources", folder / "resources", ProgramEntry::folder, true);
    if (!resources) {
        return tl::unexpected(resources.error());
    }
    if (resources->valid()) {
        auto inside =
            check.entry(resources->get(), wireguard, folder / "resources" / wireguard, ProgramEntry::file, true);
        if (!inside) {
            return tl::unexpected(inside.error());
        }
    }
    return {};
}

} // namespace tolmar
