// The no-follow file functions on Windows: the access list of a private file, reparse points, read-only and
// foreign files, devices, and the Windows error codes.
#include "platform/files.h"
#include "platform/service_folder.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"
#include "platform/windows/file_handles.h"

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
    EXPECT_EQ(on_folder & never, 0u);
    EXPECT_NE(on_folder & FILE_ADD_FILE, 0u);
    EXPECT_NE(on_folder & FILE_ADD_SUBDIRECTORY, 0u) << "each user makes its own folder there";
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

// A user's id other than this test's own: a folder of this test's at that name is another user's to it.
constexpr const char* other_id = "S-1-5-21-1-2-3-1001";

std::vector<std::string> sorted_entries(const ServiceFolder& folder) {
    auto names = folder.entries();
    EXPECT_TRUE(names) << names.error().text();
    std::vector<std::string> out = names ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
}

// The file index of the entry at `path` itself (a folder, a file, a link), to tell whether it is still the one.
std::uint64_t file_index(const fs::path& path) {
    const HANDLE entry =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(entry, INVALID_HANDLE_VALUE) << path;
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(::GetFileInformationByHandle(entry, &info)) << path;
    ::CloseHandle(entry);
    return (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool makes_symbolic_links(const fs::path& dir) {
    const fs::path probe = dir / "probe-link";
    const bool made = ::CreateSymbolicLinkW(
        probe.c_str(), dir.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(probe.c_str());
    const bool link = made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ::RemoveDirectoryW(probe.c_str());
    return link;
}

// The access list of a security descriptor (as SDDL text) and the descriptor's owner and list, read as the
// platform's checks read an opened file's.
struct BuiltSecurity {
    explicit BuiltSecurity(const std::wstring& sddl) {
        PSECURITY_DESCRIPTOR made = nullptr;
        EXPECT_TRUE(
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr))
            << fs::path(sddl).string();
        security.descriptor.reset(made);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (made != nullptr) {
            ::GetSecurityDescriptorOwner(made, &security.owner, &defaulted);
            ::GetSecurityDescriptorDacl(made, &present, &security.dacl, &defaulted);
        }
    }
    windows_files::Security security;
};

std::string dacl_text(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr)) {
        return "?";
    }
    const std::unique_ptr<void, LocalFreeDeleter> held(text);
    return fs::path(text).string();
}

std::string dacl_text_of(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return "?";
    }
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    return dacl_text(descriptor);
}

std::wstring wide(const std::string& text) {
    return fs::path(text).native();
}

TEST(UserIdNameWindows, only_a_sid_string_names_a_user_folder) {
    std::string sixteen_parts = "S-1-5";
    for (int i = 0; i < 16; ++i) {
        sixteen_parts += "-1";
    }
    const std::vector<std::string> names{"S-1-5-18", "S-1-5-21-1004336348-1177238915-682003330-1000", "S-1-0-0",
                                         "s-1-5-21-1-2-3-1001", current_user_id()};
    for (const auto& name : names) {
        EXPECT_TRUE(is_user_id_name(name)) << name;
    }
    const std::vector<std::string> others{
        "",          "S-1-",        "S-1-5",       "S-1-5-",           "S-1--5-18",
        "S-1-5--18", "S-1-05-18",   "S-1-5-018",   "S-2-5-18",         "S-1-0x5-18",
        "SY",        "BA",          "1000",        " S-1-5-18",        "S-1-5-18 ",
        "tunnel",    "S-1-5-18\\x", sixteen_parts, "S-1-5-4294967296", "S-1-5-18.moved-ab"};
    for (const auto& name : others) {
        EXPECT_FALSE(is_user_id_name(name)) << name;
    }
}

TEST(UserFolderWindows, lists_its_entries_and_claims_nothing_but_a_user_name_that_stands) {
    TempFolder dir;
    auto data = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(sorted_entries(*data), std::vector<std::string>{});
    fs::create_directory(dir / "TolmarVPN" / "tunnel");
    write_file(dir / "TolmarVPN" / "file", "");
    write_file(dir / "TolmarVPN" / L"J\u00fcrgen", "");
    EXPECT_EQ(sorted_entries(*data), (std::vector<std::string>{"J\xc3\xbcrgen", "file", "tunnel"}));

    for (const char* name : {"tunnel", "S-1-5", "", "S-1-5-18\\..\\x"}) {
        auto claimed = data->claim_user_folder(name);
        ASSERT_FALSE(claimed) << name;
        EXPECT_EQ(claimed.error().code, static_cast<int>(ERROR_INVALID_PARAMETER)) << name;
    }
    auto missing = data->claim_user_folder(other_id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "TolmarVPN" / other_id)));
}

// Whatever stands at a user's name becomes that user's folder alone: a folder in place, with what is in it,
// anything else replaced by a new folder. Under Wine, which keeps neither owners nor access lists on files, the
// owner and list set cannot be read back: the lists themselves are shown in
// AccessDecisionsWindows.the_lists_made_for_user_folders_and_answers.
TEST(UserFolderWindows, the_service_claims_what_stands_at_a_users_name_for_that_user) {
    TempFolder scratch;
    const bool links = makes_symbolic_links(scratch.path());
    const std::string self = current_user_id();
    struct Case {
        const char* name;
        std::string id;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
        bool in_place; // the folder that stood there is kept
    };
    const std::vector<Case> cases{
        {"a folder another made, with a file in it", other_id,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             write_file(at / "command.json", R"(["up",9])");
         },
         true},
        {"the user's folder open to everyone", self,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             open_to_everyone_alone(at);
         },
         true},
        {"the user's own folder", self,
         [](const fs::path& at, const fs::path&) { ASSERT_TRUE(prepare_own_folder(at)); }, true},
        {"a file", other_id, [](const fs::path& at, const fs::path&) { write_file(at, "x"); }, false},
        {"a read-only file", other_id,
         [](const fs::path& at, const fs::path&) {
             write_file(at, "x");
             ASSERT_TRUE(::SetFileAttributesW(at.c_str(), FILE_ATTRIBUTE_READONLY));
         },
         false},
        {"a link to a folder elsewhere", other_id,
         [](const fs::path& at, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             ASSERT_TRUE(
                 ::CreateSymbolicLinkW(at.c_str(), elsewhere.c_str(),
                                       SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
         },
         false},
    };
    for (const auto& c : cases) {
        if (std::string(c.name).find("link") != std::string::npos && !links) {
            continue; // this system makes no symbolic links
        }
        TempFolder dir;
        auto data = ServiceFolder::open(dir / "TolmarVPN");
        ASSERT_TRUE(data) << data.error().text();
        const fs::path at = dir / "TolmarVPN" / wide(c.id);
        const fs::path elsewhere = dir / "elsewhere";
        c.plant(at, elsewhere);
        const std::uint64_t before = file_index(at);

        auto claimed = data->claim_user_folder(c.id);
        ASSERT_TRUE(claimed) << c.name << ": " << claimed.error().text();
        EXPECT_EQ(claimed->path(), at) << c.name;
        EXPECT_TRUE(claimed->is_at(at)) << c.name;
        EXPECT_FALSE(::MoveFileExW(at.c_str(), (dir / "moved").c_str(), 0)) << c.name << ": renamed while held";
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at))) << c.name;
        if (c.in_place) {
            EXPECT_EQ(file_index(at), before) << c.name;
        }
        // What stood there is gone or, where it could not be removed, moved aside; nothing else is a user's name.
        for (const auto& name : sorted_entries(*data)) {
            EXPECT_TRUE(name == c.id || name.starts_with(c.id + ".moved-")) << c.name << ": " << name;
            EXPECT_TRUE(name == c.id || !is_user_id_name(name)) << c.name << ": " << name;
        }
        if (c.in_place && c.id == other_id) {
            EXPECT_EQ(read_file(at / "command.json"), R"(["up",9])") << c.name << ": what was in it stays";
        }
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name << ": what the link led to is left alone";
        }
        ASSERT_TRUE(claimed->write_file("result.json", "answer", SharedAccess::read_only)) << c.name;
        EXPECT_EQ(read_file(at / "result.json"), "answer") << c.name;
        if (!under_wine()) {
            const AccessList folder = access_list(at);
            EXPECT_EQ(folder.owner, c.id) << c.name;
            EXPECT_TRUE(folder.protected_list) << c.name;
            const AccessList answer = access_list(at / "result.json");
            const std::set<std::pair<std::string, DWORD>> readers(answer.allowed.begin(), answer.allowed.end());
            EXPECT_TRUE(readers.count({c.id, FILE_GENERIC_READ})) << c.name;
            EXPECT_FALSE(std::any_of(answer.allowed.begin(), answer.allowed.end(), [](const auto& grant) {
                return grant.first == "S-1-5-32-545";
            })) << c.name;
        }

        // Claimed again, it is used as it stands.
        const std::uint64_t claimed_index = file_index(at);
        claimed = tl::unexpected(OsError{});
        auto again = data->claim_user_folder(c.id);
        ASSERT_TRUE(again) << c.name << ": " << again.error().text();
        EXPECT_EQ(file_index(at), claimed_index) << c.name;
    }
}

// A file at a user's name that another program holds open without delete sharing can be neither removed nor
// renamed on Windows: the claim fails while it is held, and succeeds once it is let go.
TEST(UserFolderWindows, a_file_held_at_a_users_name_is_claimed_once_it_is_let_go) {
    TempFolder dir;
    auto data = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(data) << data.error().text();
    const fs::path at = dir / "TolmarVPN" / other_id;
    HANDLE held = ::CreateFileW(at.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto refused = data->claim_user_folder(other_id);
    ::CloseHandle(held);
    if (refused) {
        GTEST_SKIP() << "this system removes or renames a file that another holds without delete sharing";
    }
    EXPECT_FALSE(fs::is_directory(at));
    auto claimed = data->claim_user_folder(other_id);
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
}

// What the service reads from a user folder counts only when that user wrote it and nobody else could have;
// anything else at the name is cleared, and nothing it shares a file with is touched.
TEST(UserFolderWindows, reads_only_what_its_user_wrote_and_clears_everything_else) {
    TempFolder dir;
    auto data = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(data) << data.error().text();
    const std::string self = current_user_id();
    const fs::path at = dir / "TolmarVPN" / wide(self);
    ASSERT_TRUE(prepare_own_folder(at));
    auto folder = data->claim_user_folder(self);
    ASSERT_TRUE(folder) << folder.error().text();
    write_file(dir / "target", "kept");
    const bool links = makes_symbolic_links(dir.path());

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string counted_for;
        DWORD code;
        const char* message; // none: the system's text for the code
    };
    const auto own_file = [](std::string text) {
        return [text](const fs::path& path) { ASSERT_TRUE(write_private_file(path, text)); };
    };
    std::vector<Case> cases{
        {"the user's file counted for another user", own_file("x"), other_id, ERROR_ACCESS_DENIED,
         "written by another user"},
        {"the user's file counted for a name that is no user's", own_file("x"), "not-" + self, ERROR_ACCESS_DENIED,
         "written by another user"},
        {"the user's file everyone may write",
         [](const fs::path& path) {
             write_file(path, "x");
             open_to_everyone_alone(path);
         },
         self, ERROR_ACCESS_DENIED, "writable by others than its owner"},
        {"the user's file past the bound", own_file(std::string(65, 'x')), self, ERROR_FILE_TOO_LARGE, nullptr},
        {"a second name",
         [&](const fs::path& path) { ASSERT_TRUE(::CreateHardLinkW(path.c_str(), (dir / "target").c_str(), nullptr)); },
         self, ERROR_TOO_MANY_LINKS, nullptr},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }, self, ERROR_ACCESS_DENIED, nullptr},
    };
    if (links) {
        cases.push_back({"a link",
                         [&](const fs::path& path) {
                             ASSERT_TRUE(::CreateSymbolicLinkW(path.c_str(), (dir / "target").c_str(),
                                                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
                         },
                         self, ERROR_CANT_RESOLVE_FILENAME, nullptr});
    }
    for (const auto& c : cases) {
        const fs::path path = at / "command.json";
        c.plant(path);
        auto read = folder->read_owned("command.json", 64, c.counted_for);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, static_cast<int>(c.code)) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(read.error().message, c.message) << c.name;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    }
    EXPECT_EQ(read_file(dir / "target"), "kept");
    EXPECT_EQ(sorted_entries(*folder).size(), 1u) << "the folder, moved aside whole";

    auto missing = folder->read_owned("command.json", 64, self);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, static_cast<int>(ERROR_FILE_NOT_FOUND));

    // The user's own file is read with its owner, and stays; the SID's letter may be small, as names go.
    ASSERT_TRUE(write_private_file(at / "command.json", R"(["up",5])"));
    std::string lower = self;
    lower[0] = 's';
    for (const std::string& id : {self, lower}) {
        auto own = folder->read_owned("command.json", 64, id);
        ASSERT_TRUE(own) << id << ": " << own.error().text();
        EXPECT_EQ(own->data, R"(["up",5])");
        EXPECT_EQ(own->owner, (FileOwner{self, false}));
    }
    EXPECT_EQ(read_file(at / "command.json"), R"(["up",5])");
}

TEST(OwnerOfFileWindows, tells_the_owner_of_a_plain_file_only_its_owner_may_write) {
    TempFolder dir;
    write_file(dir / "own", "x");
    auto own = owner_of_file(dir / "own");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(*own, (FileOwner{current_user_id(), false}));

    write_file(dir / "target", "x");
    ASSERT_TRUE(::CreateHardLinkW((dir / "hardlink").c_str(), (dir / "target").c_str(), nullptr));
    fs::create_directory(dir / "folder");
    write_file(dir / "shared", "x");
    open_to_everyone_alone(dir / "shared");
    struct Case {
        fs::path path;
        DWORD code;
        const char* message;
    };
    const Case cases[] = {{dir / "hardlink", ERROR_TOO_MANY_LINKS, nullptr},
                          {dir / "folder", ERROR_ACCESS_DENIED, nullptr},
                          {dir / "shared", ERROR_ACCESS_DENIED, "writable by others than its owner"},
                          {dir / "missing", ERROR_FILE_NOT_FOUND, nullptr},
                          {L"NUL", ERROR_INVALID_PARAMETER, nullptr}};
    for (const auto& c : cases) {
        auto owner = owner_of_file(c.path);
        ASSERT_FALSE(owner) << c.path;
        EXPECT_EQ(owner.error().code, static_cast<int>(c.code)) << c.path;
        if (c.message != nullptr) {
            EXPECT_EQ(owner.error().message, c.message) << c.path;
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5) << "nothing removed";
}

TEST(OwnFolderWindows, is_made_and_kept_for_its_user_alone) {
    TempFolder dir;
    const fs::path path = dir / "Local" / "TolmarVPN";
    auto made = prepare_own_folder(path);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(access_list(path).owner, token_user());
    if (!under_wine()) {
        EXPECT_EQ(dacl_text_of(path), "D:P(A;OICI;FA;;;" + token_user() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }

    // Rights others were given go again.
    open_to_everyone_alone(path);
    ASSERT_NE(rights_of_everyone(path) & FILE_ADD_FILE, 0u);
    ASSERT_TRUE(prepare_own_folder(path));
    EXPECT_EQ(rights_of_everyone(path) & windows_files::folder_write_rights, 0u);
    EXPECT_TRUE(fs::is_directory(path));

    // No file, no link: refused, and left as they are.
    write_file(dir / "file", "x");
    auto refused = prepare_own_folder(dir / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<int>(ERROR_DIRECTORY));
    EXPECT_FALSE(is_another_users_entry(refused.error()));
    EXPECT_EQ(read_file(dir / "file"), "x");
    if (makes_symbolic_links(dir.path())) {
        ASSERT_TRUE(::CreateSymbolicLinkW((dir / "link").c_str(), path.c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
        auto link = prepare_own_folder(dir / "link");
        ASSERT_FALSE(link);
        EXPECT_FALSE(is_another_users_entry(link.error()));
        EXPECT_NE(::GetFileAttributesW((dir / "link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    }

    // Not under a folder others could change.
    fs::create_directory(dir / "open");
    open_to_everyone_alone(dir / "open");
    ASSERT_NE(rights_of_everyone(dir / "open") & (DELETE | FILE_DELETE_CHILD), 0u);
    auto unsafe = prepare_own_folder(dir / "open" / "TolmarVPN");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().code, static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(unsafe.error().message, "another user could replace " + path_display_text(dir / "open"));
    EXPECT_TRUE(is_another_users_entry(unsafe.error()));
    EXPECT_FALSE(fs::exists(dir / "open" / "TolmarVPN"));
}

// The decisions the checks above make, from security descriptors built here: Wine computes owners and access
// lists of files from their Unix modes and keeps none that is set, so only here can another user's owner, a
// denial, an inherit-only entry or a missing list be shown to them.
TEST(AccessDecisionsWindows, who_may_write_a_file_and_whose_alone_a_folder_is) {
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    const std::wstring other = L"S-1-5-21-1-2-3-1002";
    struct FileCase {
        std::wstring sddl;
        bool owner_alone;
    };
    const FileCase files[] = {
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)", true},
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;FR;;;WD)(A;;FR;;;BU)", true},
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;FA;;;OW)(D;;FA;;;WD)", true},
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;OIIO;FA;;;WD)", true},
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;FW;;;WD)", false},
        {L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;GW;;;BU)", false},
        {L"O:" + user + L"D:P(A;;GA;;;" + other + L")", false},
        {L"O:" + user + L"D:P(A;;SD;;;" + other + L")", false},
        {L"O:" + user + L"D:P(A;;WD;;;" + other + L")", false},
        {L"O:" + user + L"D:P(A;;0x4;;;" + other + L")", false}, // append only
        {L"O:" + user, false},                                   // no list: everyone may do everything
        {L"D:P(A;;FA;;;" + user + L")", false},                  // no owner
    };
    for (const auto& c : files) {
        const BuiltSecurity built(c.sddl);
        EXPECT_EQ(windows_files::only_its_owner_writes(built.security), c.owner_alone) << fs::path(c.sddl).string();
    }

    using windows_files::FolderStanding;
    const windows_files::Sid user_sid = windows_files::Sid::from_text(user.c_str());
    const windows_files::Sid helper_sid = windows_files::Sid::from_text(L"S-1-5-21-1-2-3-1003");
    const auto is_user = [&](PSID sid) { return user_sid.is(sid); };
    const auto user_or_helper = [&](PSID sid) { return user_sid.is(sid) || helper_sid.is(sid); };
    struct FolderCase {
        std::wstring sddl;
        FolderStanding standing;
    };
    const std::wstring alone = L"(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const FolderCase folders[] = {
        {L"O:" + user + L"D:P" + alone, FolderStanding::users_alone},
        {L"O:" + user + L"D:P" + alone + L"(A;OICI;FA;;;S-1-5-21-1-2-3-1003)", FolderStanding::users_alone},
        {L"O:" + user + L"D:P" + alone + L"(A;OICIIO;FA;;;CO)(D;;FA;;;WD)", FolderStanding::users_alone},
        {L"O:" + user + L"D:P" + alone + L"(A;;FR;;;BU)", FolderStanding::users_but_open},
        {L"O:" + user + L"D:P" + alone + L"(A;;0x2;;;" + other + L")", FolderStanding::users_but_open},
        {L"O:" + user, FolderStanding::users_but_open}, // no list
        {L"O:" + other + L"D:P" + alone, FolderStanding::anothers},
        {L"O:BAD:P" + alone, FolderStanding::anothers},
        {L"O:S-1-5-21-1-2-3-1003D:P" + alone, FolderStanding::anothers},
        {L"D:P" + alone, FolderStanding::anothers},
    };
    for (const auto& c : folders) {
        const BuiltSecurity built(c.sddl);
        EXPECT_EQ(windows_files::folder_standing(built.security, is_user, user_or_helper), c.standing)
            << fs::path(c.sddl).string();
    }
}

// The lists the platform puts on a user's own folder, on the service's answers in a user folder and on the
// service folder itself, as made (Wine turns a list it is given into a Unix mode, so these are read here).
TEST(AccessDecisionsWindows, the_lists_made_for_user_folders_and_answers) {
    const windows_files::Sid user = windows_files::Sid::from_text(L"S-1-5-21-1-2-3-1001");
    const windows_files::Sid helper = windows_files::Sid::from_text(L"S-1-5-21-1-2-3-1003");
    const std::string alone = "(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    auto own = windows_files::own_folder_access(user.get());
    ASSERT_TRUE(own);
    EXPECT_EQ(dacl_text((*own)->descriptor()), "D:P" + alone);
    auto with_helper = windows_files::own_folder_access(user.get(), helper.get());
    ASSERT_TRUE(with_helper);
    EXPECT_EQ(dacl_text((*with_helper)->descriptor()), "D:P" + alone + "(A;OICI;FA;;;S-1-5-21-1-2-3-1003)");
    auto with_system = windows_files::own_folder_access(user.get(), windows_files::Privileged::get().system.get());
    ASSERT_TRUE(with_system);
    EXPECT_EQ(dacl_text((*with_system)->descriptor()), "D:P" + alone);

    // An answer in a user folder: read by that user alone, not by the Users group.
    auto identity = windows_files::ProcessIdentity::current();
    ASSERT_TRUE(identity);
    const std::string me = sid_text(identity->user());
    auto answer = windows_files::service_access(*identity, user.get(), FILE_GENERIC_READ);
    ASSERT_TRUE(answer);
    EXPECT_EQ(dacl_text((*answer)->descriptor()),
              "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me + ")(A;;FR;;;S-1-5-21-1-2-3-1001)");

    // The service folder: the Users group adds files and folders, and the creator of one has it.
    auto shared = windows_files::shared_folder_access(*identity, windows_files::users_on_folder);
    ASSERT_TRUE(shared);
    EXPECT_EQ(dacl_text((*shared)->descriptor()),
              "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")(A;;0x1200af;;;BU)(A;OICIIO;FA;;;CO)");
}

} // namespace
} // namespace tolmar
