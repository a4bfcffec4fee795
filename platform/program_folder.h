// Whether a program that runs with the machine's rights (the helper service, as the local system account or root)
// may be installed from where it lies: nobody but the machine's own accounts may change it, or what it runs, or
// rename its folder away and put another in its place. Linux in platform/linux/program_folder.cpp, Windows in
// platform/windows/program_folder.cpp.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tolmar {

// What an entry is to the program, which decides what nobody else may do to it.
enum class ProgramEntry {
    file,         // the program or the wireguard it runs: write to it, delete or rename it, change its owner or rights
    folder,       // the program's folder or wireguard's: all of the above, and add, remove or rename what is in it
    folder_above, // a folder on the way to the program's folder: delete or rename it or what is in it, change its
                  // owner or rights (adding entries to it is allowed, as every user may add folders to C:\)
};

// Checks the program at `program` (the running program's own path), its folder, the wireguard it would run (beside
// it, else in its "resources" subfolder, with that subfolder) and every folder above the program's folder up to the
// root, each opened without following a link. Fails with a text that names the program's folder and the entry at
// fault, when an entry can be changed by anyone but the machine's own accounts (Linux: root; Windows: SYSTEM, the
// Administrators group and TrustedInstaller), when it is a link, or when it cannot be looked at.
[[nodiscard]] tl::expected<void, std::string> check_program_folder(const std::filesystem::path& program);

// Test builds only (TOLMAR_TEST_HOOKS): set to "1", the user who runs check_program_folder counts as one of the
// machine's own accounts too. Wine keeps no access lists of its own: it makes that user the owner of every file
// and folder, with rights from the Unix modes, so there nothing else could pass; the modes still count.
inline constexpr char test_trust_own_user_variable[] = "TOLMAR_TEST_TRUST_OWN_USER";

#ifdef _WIN32
// The decision for one entry, from its security descriptor (self-relative or absolute, as GetSecurityInfo or
// ConvertStringSecurityDescriptorToSecurityDescriptorW give it): true when its owner is one of the machine's own
// accounts and its access list grants the rights that `kind` protects to nobody else. A missing access list grants
// everything to everyone.
// `also_machine`, when given, is a security identifier that counts as one of the machine's own accounts too.
[[nodiscard]] bool only_the_machine_may_change(const void* security_descriptor, ProgramEntry kind,
                                               const void* also_machine = nullptr);
#else
// The decision for one entry, from what fstat gives for it: true when root owns it and nobody else may write to it
// (a group only when it is root's group); for a folder above, others may write to it when the sticky bit keeps
// them from renaming what is root's in it. A link is never right.
// `also_machine`, when given, is a user (and group) that counts as root's too.
struct MachineUser {
    uid_t uid;
    gid_t gid;
};
[[nodiscard]] bool only_the_machine_may_change(const struct stat& info, ProgramEntry kind,
                                               const MachineUser* also_machine = nullptr);
#endif

} // namespace tolmar
