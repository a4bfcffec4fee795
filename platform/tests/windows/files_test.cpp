// The no-follow file functions on Windows: the access list of a private file, reparse points, read-only and
// foreign files, devices, and the Windows error codes.
#include "platform/files.h"
#include "platform/service_folder.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "?";
    }
    const std::unique_ptr<void, LocalFreeDeleter> held(text);
    return fs::path(text).string();
}

std::string token_user() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char buffer[512];
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    ::CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// What a file's security descriptor says, read back through GetNamedSecurityInfoW.
struct AccessList {
    bool protected_list = false;
    std::string owner;
    std::vector<std::pair<std::string, DWORD>> allowed; // SID text, access mask
    std::size_t other_entries = 0;                      // denials, audits, anything else
};

AccessList access_list(const fs::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    AccessList out;
    const DWORD rc =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS) {
        return out;
    }
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.protected_list = (control & SE_DACL_PROTECTED) != 0;
    out.owner = owner != nullptr ? sid_text(owner) : "";
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            continue;
        }
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            out.allowed.emplace_back(sid_text(&allowed->SidStart), allowed->Mask);
        } else {
            ++out.other_entries;
        }
    }
    return out;
}

// Sets the access list of `path` to the one in `sddl`, `inheritance` saying whether it keeps what it inherits
// (UNPROTECTED_DACL_SECURITY_INFORMATION) or not (PROTECTED_DACL_SECURITY_INFORMATION).
void set_access_list(const fs::path& path, const wchar_t* sddl, SECURITY_INFORMATION inheritance) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
}

// Gives `path` an access list that lets everyone do everything, inherited entries included.
void open_to_everyone(const fs::path& path) {
    set_access_list(path, L"D:(A;;FA;;;WD)(A;;FA;;;BU)", UNPROTECTED_DACL_SECURITY_INFORMATION);
}

// Wine keeps no access list on a file: it turns one into the file's Unix mode and makes up a list from that
// mode when asked. Only on Windows does the list read back as it was set.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void expect_private(const fs::path& path, const std::string& context) {
    const AccessList list = access_list(path);
    if (under_wine()) {
        // What Wine's made-up list still shows: the user owns the file and has full access.
        EXPECT_EQ(list.owner, token_user()) << context;
        const std::set<std::pair<std::string, DWORD>> allowed(list.allowed.begin(), list.allowed.end());
        EXPECT_TRUE(allowed.count({token_user(), FILE_ALL_ACCESS})) << context;
        return;
    }
    EXPECT_TRUE(list.protected_list) << context;
    EXPECT_EQ(list.owner, token_user()) << context;
    const std::set<std::pair<std::string, DWORD>> allowed(list.allowed.begin(), list.allowed.end());
    const std::set<std::pair<std::string, DWORD>> expected{
        {token_user(), FILE_ALL_ACCESS}, {"S-1-5-18", FILE_ALL_ACCESS}, {"S-1-5-32-544", FILE_ALL_ACCESS}};
    EXPECT_EQ(allowed, expected) << context;
    EXPECT_EQ(list.allowed.size(), 3u) << context;
    EXPECT_EQ(list.other_entries, 0u) << context;
}

TEST(WritePrivateFileWindows, the_access_list_grants_the_user_system_and_administrators_after_every_write) {
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    ASSERT_TRUE(write_private_file(path, "first"));
    expect_private(path, "created");

    // Whatever the file's list became in between, the next write puts the private one back.
    open_to_everyone(path);
    if (!under_wine()) {
        ASSERT_EQ(access_list(path).allowed.size(), 2u);
    }
    ASSERT_TRUE(write_private_file(path, "second"));
    expect_private(path, "rewritten");
    EXPECT_EQ(read_file(path), "second");

    // A file that began as an ordinary one gets the private list too.
    ASSERT_TRUE(write_file_no_follow(dir / "plain", "x"));
    ASSERT_TRUE(write_private_file(dir / "plain", "key"));
    expect_private(dir / "plain", "made private");
    if (under_wine()) {
        GTEST_SKIP() << "Wine keeps no access lists on files; the list was set, and only its owner entry reads back";
    }
}

TEST(WritePrivateFileWindows, a_file_of_another_owner_is_replaced_by_one_of_ours) {
    TempFolder dir;
    const auto path = dir / "tolmar.conf";
    write_file(path, "planted");
    PSID users = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    const std::unique_ptr<void, LocalFreeDeleter> held(users);
    if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users,
                                nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        GTEST_SKIP() << "this system does not let a test give a file away";
    }
    if (access_list(path).owner != "S-1-5-32-545") {
        GTEST_SKIP() << "this system keeps the owner it makes up (Wine)";
    }
    ASSERT_TRUE(write_private_file(path, "key"));
    expect_private(path, "replaced");
    EXPECT_EQ(read_file(path), "key");
}

TEST(WriteFileNoFollowWindows, a_read_only_file_at_the_path_is_replaced) {
    TempFolder dir;
    const auto path = dir / "result.json";
    write_file(path, "planted");
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    // Windows refuses to open it for writing, so it is removed and a new file made in its place; Wine run as
    // root opens it, and the file, ours with one name, is written in place.
    auto written = write_file_no_follow(path, "answer");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read_file(path), "answer");
}

// Symbolic links to a file and to a folder, when this system makes them (Wine 8 reports success and makes
// nothing; Windows needs developer mode or the right to create them).
TEST(FilesWindows, symbolic_links_are_never_followed) {
    TempFolder dir;
    write_file(dir / "target", "secret");
    fs::create_directory(dir / "folder");
    const bool file_link = ::CreateSymbolicLinkW((dir / "link").c_str(), (dir / "target").c_str(),
                                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const bool folder_link =
        ::CreateSymbolicLinkW((dir / "folder-link").c_str(), (dir / "folder").c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW((dir / "link").c_str());
    if (!file_link || !folder_link || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }

    auto read = read_regular_file(dir / "link", 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ERROR_CANT_RESOLVE_FILENAME);

    for (bool private_file : {false, true}) {
        const auto path = dir / "link";
        if (private_file) {
            ASSERT_TRUE(::CreateSymbolicLinkW(path.c_str(), (dir / "target").c_str(),
                                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
        }
        auto written = private_file ? write_private_file(path, "new") : write_file_no_follow(path, "new");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(read_file(dir / "target"), "secret");
    }

    // A link to a folder in the file's place is replaced; the folder stays as it was.
    ASSERT_TRUE(write_file_no_follow(dir / "folder-link", "new"));
    EXPECT_EQ(read_file(dir / "folder-link"), "new");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    ASSERT_TRUE(::CreateSymbolicLinkW((dir / "folder-link2").c_str(), (dir / "folder").c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    ASSERT_TRUE(remove_file(dir / "folder-link2"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// Gives `path` an access list that lets everyone do everything, without keeping what it inherits.
void open_to_everyone_alone(const fs::path& path) {
    set_access_list(path, L"D:P(A;;FA;;;WD)(A;;FA;;;OW)", PROTECTED_DACL_SECURITY_INFORMATION);
}

// The rights the list of `path` grants to Everyone (S-1-1-0) and to the Users group (S-1-5-32-545).
DWORD rights_of_everyone(const fs::path& path) {
    DWORD rights = 0;
    for (const auto& [sid, mask] : access_list(path).allowed) {
        if (sid == "S-1-1-0" || sid == "S-1-5-32-545") {
            rights |= mask;
        }
    }
    return rights;
}

TEST(ReadRegularFileWindows, who_can_have_written_a_file_follows_its_owner_and_access_list) {
    TempFolder dir;
    write_file(dir / "f", "answer");
    auto read = read_regular_file(dir / "f", 64);
    ASSERT_TRUE(read) << read.error().text();
    // The test's own file; an administrator's elevated token gives new files to the Administrators group.
    EXPECT_NE(read->writer, FileWriter::other);

    // Anyone may write it: it could be anyone's words, whoever owns it.
    open_to_everyone_alone(dir / "f");
    ASSERT_NE(rights_of_everyone(dir / "f") & FILE_WRITE_DATA, 0u);
    read = read_regular_file(dir / "f", 64);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->writer, FileWriter::other);
}

TEST(ReadRegularFileWindows, refusals_carry_windows_codes) {
    TempFolder dir;
    write_file(dir / "linked", "twice");
    ASSERT_TRUE(::CreateHardLinkW((dir / "second-name").c_str(), (dir / "linked").c_str(), nullptr));
    write_file(dir / "past-the-bound", std::string(65, 'x'));
    write_file(dir / "at-the-bound", std::string(64, 'x'));
    const std::pair<const char*, DWORD> cases[] = {
        {"second-name", ERROR_TOO_MANY_LINKS},
        {"past-the-bound", ERROR_FILE_TOO_LARGE},
    };
    for (const auto& [name, code] : cases) {
        auto read = read_regular_file(dir / name, 64);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().code, static_cast<int>(code)) << name;
    }
    EXPECT_TRUE(read_regular_file(dir / "at-the-bound", 64));
}

TEST(ServiceFolderWindows, held_without_delete_sharing_so_nobody_renames_or_removes_it) {
    TempFolder dir;
    const auto path = dir / "TolmarVPN";
    {
        auto folder = ServiceFolder::open(path);
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_FALSE(::MoveFileExW(path.c_str(), (dir / "moved").c_str(), 0));
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_FALSE(fs::exists(dir / "moved"));
        EXPECT_TRUE(folder->is_at(path));
    }
    // Let go, it is an ordinary folder again.
    EXPECT_TRUE(::MoveFileExW(path.c_str(), (dir / "moved").c_str(), 0));
}

TEST(ServiceFolderWindows, the_users_may_add_files_and_read_answers_and_change_nothing_else) {
    TempFolder dir;
    const auto path = dir / "TolmarVPN";
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();
    ASSERT_TRUE(folder->provide_file("result.json", SharedAccess::read_only));
    ASSERT_TRUE(folder->open_private_folder("tunnel"));
    if (under_wine()) {
        GTEST_SKIP() << "Wine keeps no access lists on files: the lists were set and cannot be read back";
    }
    // CREATOR OWNER (S-1-3-0) passes full control over a file to the user who makes it, and to nobody else.
    const auto users_rights = [](const fs::path& entry) {
        const AccessList list = access_list(entry);
        EXPECT_TRUE(list.protected_list) << entry;
        EXPECT_EQ(list.other_entries, 0u) << entry;
        DWORD rights = 0;
        for (const auto& [sid, mask] : list.allowed) {
            if (sid != "S-1-5-18" && sid != "S-1-5-32-544" && sid != token_user() && sid != "S-1-3-0") {
                EXPECT_EQ(sid, "S-1-5-32-545") << entry;
                rights |= mask;
            }
        }
        return rights;
    };
    const DWORD never = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
    const DWORD on_folder = users_rights(path);
    EXPECT_EQ(on_folder & (never | FILE_ADD_SUBDIRECTORY), 0u);
    EXPECT_NE(on_folder & FILE_ADD_FILE, 0u);
    EXPECT_NE(on_folder & FILE_TRAVERSE, 0u);
    const DWORD on_result = users_rights(path / "result.json");
    EXPECT_EQ(on_result & (never | FILE_WRITE_DATA | FILE_APPEND_DATA), 0u);
    EXPECT_NE(on_result & FILE_READ_DATA, 0u);
    EXPECT_EQ(users_rights(path / "tunnel"), 0u);
}

TEST(ServiceFolderWindows, refuses_a_way_where_others_may_rename_or_remove_entries) {
    TempFolder dir;
    fs::create_directory(dir / "open");
    open_to_everyone_alone(dir / "open");
    if ((rights_of_everyone(dir / "open") & (DELETE | FILE_DELETE_CHILD)) == 0) {
        GTEST_SKIP() << "this system does not keep a folder's list that grants everyone the right to remove";
    }
    for (const auto& path : {dir / "open" / "TolmarVPN", dir / "open" / "missing" / "TolmarVPN"}) {
        auto folder = ServiceFolder::open(path);
        ASSERT_FALSE(folder) << path;
        EXPECT_EQ(folder.error().code, static_cast<int>(ERROR_ACCESS_DENIED)) << path;
        EXPECT_TRUE(folder.error().message.starts_with("another user could replace ")) << folder.error().message;
        EXPECT_FALSE(fs::exists(path)) << path;
    }
}

// A junction or symbolic link in the folder's place, when this system makes them, is moved aside.
TEST(ServiceFolderWindows, a_link_in_the_folders_place_is_moved_aside) {
    TempFolder dir;
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "command.json", R"(["up",9])");
    const auto path = dir / "TolmarVPN";
    const bool made =
        ::CreateSymbolicLinkW(path.c_str(), (dir / "elsewhere").c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system makes no symbolic links";
    }
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_FALSE(folder->read_file("command.json", 64));
    EXPECT_EQ(read_file(dir / "elsewhere" / "command.json"), R"(["up",9])");
}

TEST(FilesWindows, devices_are_not_regular_files) {
    auto read = read_regular_file(L"NUL", 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ERROR_INVALID_PARAMETER);
}

TEST(FilesWindows, errors_carry_windows_codes_and_texts) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "file", "");
    struct Case {
        const char* name;
        tl::expected<void, OsError> outcome;
        DWORD code;
    };
    auto read_folder = read_regular_file(dir / "folder", 1024);
    auto read_missing = read_regular_file(dir / "missing", 1024);
    const Case cases[] = {
        {"read a folder", read_folder ? tl::expected<void, OsError>() : tl::unexpected(read_folder.error()),
         ERROR_ACCESS_DENIED},
        {"read a missing file", read_missing ? tl::expected<void, OsError>() : tl::unexpected(read_missing.error()),
         ERROR_FILE_NOT_FOUND},
        {"write over a folder", write_file_no_follow(dir / "folder", "x"), ERROR_ACCESS_DENIED},
        {"write into a missing folder", write_file_no_follow(dir / "missing" / "command.json", "x"),
         ERROR_PATH_NOT_FOUND},
        {"remove a missing file", remove_file(dir / "missing"), ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome) << c.name;
        EXPECT_EQ(c.outcome.error().code, static_cast<int>(c.code)) << c.name;
        const std::string text = c.outcome.error().text();
        EXPECT_EQ(text.find('\r'), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
        EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(c.code) + ")")) << c.name << ": " << text;
    }
}

} // namespace
} // namespace tolmar
