// The program folder check on Windows: the decision from security descriptors made here from their text form, and
// the check on a copy in this user's own temporary folder.
#include "platform/program_folder.h"

#include <memory>
#include <string>

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// ConvertStringSecurityDescriptorToSecurityDescriptorW and ConvertStringSidToSidW both return
// memory that must be released with LocalFree. Descriptor owns either kind through a void pointer.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Returns null when the text does not parse, and each caller checks for that before use. The size
// of the result is not requested.
Descriptor from_sddl(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return Descriptor(descriptor);
}

// Literal concatenation pastes this string into MACHINE_ONLY and, in one case, into the owner
// field.
#define TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// The machine's own accounts with full access, and the Users group reading and running: C:\Program Files.
#define MACHINE_ONLY L"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" TRUSTED_INSTALLER L")(A;;0x1200a9;;;BU)"

TEST(ProgramFolderDecision, only_the_machine_may_change_the_entry) {
    struct Case {
        const char* name;
        std::wstring sddl;
        bool file;
        bool folder;
        bool folder_above;
    };
    // Each row gives the expected answer for a file, the program's folder and a folder above it.
    // By the rows, rights that only add entries (FW, GW, 0x2, 0x4) fail a file and a folder but
    // pass a folder above. 0x40 fails only the two folder kinds. SD, WD, WO, GA and 0x1301bf fail
    // all three. An inherit-only grant is ignored, and a user or Users owner fails every kind.
    const Case cases[] = {
        {"SYSTEM, Administrators, TrustedInstaller; Users read", L"O:SYD:P" MACHINE_ONLY, true, true, true},
        {"owned by TrustedInstaller", L"O:" TRUSTED_INSTALLER L"D:P" MACHINE_ONLY, true, true, true},
        {"owned by the Administrators group", L"O:BAD:P" MACHINE_ONLY, true, true, true},
        // Writing to a folder above adds entries to it; it renames nothing that is there.
        {"Users may write", L"O:BAD:P" MACHINE_ONLY L"(A;;FW;;;BU)", false, false, true},
        {"Authenticated Users may change", L"O:BAD:P" MACHINE_ONLY L"(A;;0x1301bf;;;AU)", false, false, false},
        {"a user may write", L"O:BAD:P" MACHINE_ONLY L"(A;;FW;;;S-1-5-21-1-2-3-1001)", false, false, true},
        {"Everyone has generic write", L"O:BAD:P" MACHINE_ONLY L"(A;;GW;;;WD)", false, false, true},
        {"Everyone has generic all", L"O:BAD:P" MACHINE_ONLY L"(A;;GA;;;WD)", false, false, false},
        {"Users may delete it", L"O:BAD:P" MACHINE_ONLY L"(A;;SD;;;BU)", false, false, false},
        {"Users may change its access list", L"O:BAD:P" MACHINE_ONLY L"(A;;WD;;;BU)", false, false, false},
        {"Users may take it over", L"O:BAD:P" MACHINE_ONLY L"(A;;WO;;;BU)", false, false, false},
        // C:\ lets Authenticated Users make folders in it (append data on a folder), nothing more.
        {"Authenticated Users may add folders", L"O:SYD:P" MACHINE_ONLY L"(A;;0x4;;;AU)", false, false, true},
        {"Users may add files", L"O:SYD:P" MACHINE_ONLY L"(A;;0x2;;;BU)", false, false, true},
        {"Users may remove what is in it", L"O:SYD:P" MACHINE_ONLY L"(A;;0x40;;;BU)", true, false, false},
        {"a grant only for what is made inside", L"O:SYD:P" MACHINE_ONLY L"(A;OICIIO;FA;;;BU)", true, true, true},
        {"owner rights for a machine owner", L"O:SYD:P" MACHINE_ONLY L"(A;;FA;;;OW)", true, true, true},
        {"owned by a user, who may change the list", L"O:S-1-5-21-1-2-3-1001D:P" MACHINE_ONLY, false, false, false},
        {"owned by the Users group", L"O:BUD:P" MACHINE_ONLY, false, false, false},
        {"an empty access list grants nothing", L"O:SYD:P", true, true, true},
    };
    // Each descriptor is checked for all three entry kinds. The case name is streamed so that a
    // failure names its row.
    for (const auto& c : cases) {
        const auto descriptor = from_sddl(c.sddl);
        ASSERT_NE(descriptor, nullptr) << c.name;
        EXPECT_EQ(only_the_machine_may_change(descriptor.get(), ProgramEntry::file), c.file) << c.name;
        EXPECT_EQ(only_the_machine_may_change(descriptor.get(), ProgramEntry::folder), c.folder) << c.name;
        EXPECT_EQ(only_the_machine_may_change(descriptor.get(), ProgramEntry::folder_above), c.folder_above) << c.name;
    }
    // No access list at all lets everyone do everything (made by hand: not every system reads NO_ACCESS_CONTROL
    // back as a missing list).
    SECURITY_DESCRIPTOR open_to_all{};
    // The descriptor is built by hand in absolute form. The SID buffer is sized for the largest
    // SID and aligned for the DWORD fields a SID holds.
    alignas(DWORD) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof system_sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &sid_size));
    ASSERT_TRUE(::InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
    // SYSTEM as owner passes the owner test in the table above, so only the access list decides
    // the two results below.
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&open_to_all, system_sid, FALSE));
    // A present but null access list grants everyone everything, so the check must refuse.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE));
    EXPECT_FALSE(only_the_machine_may_change(&open_to_all, ProgramEntry::folder_above));
    // With no access list present at all, the answer must be the same refusal.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, FALSE, nullptr, FALSE));
    EXPECT_FALSE(only_the_machine_may_change(&open_to_all, ProgramEntry::folder_above));

    // What Wine makes of a folder of mode 0755 or 0777: its user the owner, rights for everyone from the mode.
    const auto wine_0755 = from_sddl(L"O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)"
                                     L"(A;OICI;0x1200a9;;;WD)");
    const auto wine_0777 = from_sddl(L"O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)"
                                     L"(A;OICI;0x1f01ff;;;WD)");
    // The user SID is held by a Descriptor so that LocalFree releases it. Passing it as the third
    // argument turns the 0755 refusal into a pass. The 0777 form still fails, because everyone's
    // grant there goes beyond the reading and running of 0x1200a9.
    PSID user = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-0-0-0-1000", &user));
    const Descriptor held_user(user);
    EXPECT_FALSE(only_the_machine_may_change(wine_0755.get(), ProgramEntry::folder));
    EXPECT_TRUE(only_the_machine_may_change(wine_0755.get(), ProgramEntry::folder, user));
    EXPECT_FALSE(only_the_machine_may_change(wine_0777.get(), ProgramEntry::folder, user));

    // A descriptor with no owner is refused, and so is a null descriptor.
    const auto no_owner = from_sddl(L"D:P" MACHINE_ONLY);
    ASSERT_NE(no_owner, nullptr);
    EXPECT_FALSE(only_the_machine_may_change(no_owner.get(), ProgramEntry::file));
    EXPECT_FALSE(only_the_machine_may_change(nullptr, ProgramEntry::file));
}

// The folder lies in this user's temporary area, which the user can change, so the check must
// fail. Each of the two files holds only the two bytes "MZ".
TEST(ProgramFolder, a_copy_in_this_users_temporary_folder_is_refused_by_its_folder) {
    TempFolder temp;
    const fs::path app = temp / "app";
    fs::create_directories(app);
    test::write_file(app / "tolmar-helper.exe", "MZ");
    test::write_file(app / "wireguard.exe", "MZ");
    const auto checked = check_program_folder(app / "tolmar-helper.exe");
    ASSERT_FALSE(checked.has_value());
    // The error must begin with the folder's display text. It must also name the accounts that
    // alone may change the folder.
    const std::string head = path_display_text(app) + " is not safe to run the service from: ";
    EXPECT_EQ(checked.error().substr(0, head.size()), head) << checked.error();
    EXPECT_NE(
        checked.error().find("can be changed by others than SYSTEM, the Administrators group and TrustedInstaller"),
        std::string::npos)
        << checked.error();
}

#ifdef TOLMAR_TEST_HOOKS
// Built only with test hooks. Setting the variable named by test_trust_own_user_variable to "1"
// makes the same layout pass. checked.error() in the message is evaluated only if the check fails.
TEST(ProgramFolder, the_test_switch_counts_this_users_own_entries_as_the_machines) {
    TempFolder temp;
    const fs::path app = temp / "app";
    fs::create_directories(app);
    test::write_file(app / "tolmar-helper.exe", "MZ");
    test::write_file(app / "wireguard.exe", "MZ");
    test::ScopedVariable trust(test_trust_own_user_variable, "1");
    const auto checked = check_program_folder(app / "tolmar-helper.exe");
    EXPECT_TRUE(checked.has_value()) << checked.error();
}
#endif

} // namespace
} // namespace tolmar
