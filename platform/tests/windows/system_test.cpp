// System facts on Windows: UTF-16 values, the Windows names and folders, the system folder's tools.
#include "platform/system.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/service_folder.h"
#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;

fs::path system_folder() {
    wchar_t buffer[MAX_PATH];
    // GetSystemDirectoryW returns the count of characters written without the terminating NUL, so
    // the path is built from exactly that many; on failure it returns 0 and the path is empty.
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length));
}

TEST(EnvironmentVariableWindows, a_value_with_an_unpaired_surrogate_is_none) {
    test::ScopedVariable variable("TOLMAR_PLATFORM_TEST_VARIABLE", std::nullopt);
    // 0xD800 is a high surrogate followed by 'b' rather than a low one, so it stays unpaired; each
    // array ends in its own NUL for SetEnvironmentVariableW.
    const wchar_t lone_high[] = {L'a', 0xD800, L'b', 0};
    const wchar_t lone_low[] = {0xDC00, 0};
    const wchar_t pair[] = {0xD83D, 0xDE00, 0}; // U+1F600
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TOLMAR_PLATFORM_TEST_VARIABLE", lone_high));
    EXPECT_EQ(environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE"), std::nullopt);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TOLMAR_PLATFORM_TEST_VARIABLE", lone_low));
    EXPECT_EQ(environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE"), std::nullopt);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TOLMAR_PLATFORM_TEST_VARIABLE", pair));
    // Only the well-formed pair converts, into the four UTF-8 bytes of U+1F600; either unpaired
    // half makes the whole value read as none.
    EXPECT_EQ(environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE"), "\xf0\x9f\x98\x80");
}

TEST(EnvironmentVariableWindows, a_long_value_is_read_whole) {
    // Far beyond the first buffer, within the system's limit of 32767 characters.
    const std::string value(30'000, 'v');
    test::ScopedVariable variable("TOLMAR_PLATFORM_TEST_VARIABLE", value);
    const auto read = environment_variable("TOLMAR_PLATFORM_TEST_VARIABLE");
    ASSERT_TRUE(read);
    // The sizes are compared first, so a short read fails with two lengths instead of printing
    // 30,000 characters.
    EXPECT_EQ(read->size(), value.size());
    EXPECT_TRUE(*read == value);
}

TEST(SystemWindows, names_and_folders) {
    EXPECT_EQ(executable_suffix(), ".exe");
    EXPECT_EQ(executable_name("wireguard"), "wireguard.exe");
    EXPECT_EQ(default_program_data(), fs::path(L"C:\\ProgramData"));
    EXPECT_EQ(program_files_folders(),
              (std::vector<fs::path>{fs::path(L"C:\\Program Files"), fs::path(L"C:\\Program Files (x86)")}));
}

TEST(SystemWindows, system_tools_come_from_the_system_folder) {
    // Both tools are placed relative to the folder GetSystemDirectoryW reports; PowerShell sits
    // two folders below it.
    EXPECT_EQ(system_tool("sc"), system_folder() / L"sc.exe");
    EXPECT_EQ(system_tool("powershell"), system_folder() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
    // The tool the desktop program asks about services with is there.
    EXPECT_NE(::GetFileAttributesW(system_tool("sc").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SystemWindows, path_texts_are_utf8_and_unpaired_surrogates_become_replacement_characters) {
    const wchar_t lone[] = {L'C', L':', L'\\', L'x', 0xDC01, L'y', 0};
    // The unpaired low surrogate 0xDC01 comes out as U+FFFD, whose UTF-8 is EF BF BD, between the
    // 'x' and 'y' around it.
    EXPECT_EQ(path_display_text(fs::path(lone)), "C:\\x\xef\xbf\xbdy");
    EXPECT_EQ(path_display_text(fs::path(L"C:\\Users\\J\u00fcrgen")), "C:\\Users\\J\xc3\xbcrgen");
    EXPECT_EQ(path_from_utf8("C:\\Users\\J\xc3\xbcrgen").native(), L"C:\\Users\\J\u00fcrgen");
    // The byte 0xFF can never occur in UTF-8, so the conversion back to UTF-16 puts U+FFFD in its
    // place.
    EXPECT_EQ(path_from_utf8("bad\xff").native(), L"bad\uFFFD");
}

TEST(SystemWindows, temp_directory_is_the_system_temporary_folder_without_its_last_backslash) {
    test::ScopedVariable tmp("TMP", "C:\\some\\where\\");
    EXPECT_EQ(temp_directory(), fs::path(L"C:\\some\\where"));
    // With the backslash kept, the parent of "C:\some\where\TolmarVPN" would be "C:\some\where"
    // and would not equal a temp_directory() of "C:\some\where\".
    EXPECT_EQ((temp_directory() / "TolmarVPN").parent_path(), temp_directory());
}

TEST(SystemWindows, the_users_id_is_the_sid_of_the_process_token_in_its_string_form) {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // 512 bytes hold the TOKEN_USER structure and the SID it points into; the buffer is aligned
    // for that structure.
    alignas(8) unsigned char buffer[512];
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    // ConvertSidToStringSidW hands back UTF-16 text allocated with LocalAlloc; it is turned into
    // UTF-8 first and freed after.
    const std::string expected = path_display_text(fs::path(text));
    ::LocalFree(text);

    const std::string id = current_user_id();
    EXPECT_EQ(id, expected);
    EXPECT_TRUE(id.starts_with("S-1-5-")) << id;
    EXPECT_TRUE(is_user_id_name(id)) << id;
}

TEST(SystemWindows, the_local_data_folder_is_the_known_folder_the_environment_names_too) {
    // Another LOCALAPPDATA in this process's environment changes nothing: the folder is the profile's.
    const auto named = environment_variable("LOCALAPPDATA");
    test::ScopedVariable variable("LOCALAPPDATA", "C:\\elsewhere");
    const auto local = local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_absolute()) << *local;
    EXPECT_NE(*local, fs::path(L"C:\\elsewhere"));
    if (named) {
        // The comparison ignores case, and it is made only when LOCALAPPDATA was set before the
        // test.
        EXPECT_EQ(::CompareStringOrdinal(local->c_str(), -1, path_from_utf8(*named).c_str(), -1, TRUE), CSTR_EQUAL)
            << *local << " / " << *named;
    }
    EXPECT_TRUE(fs::is_directory(*local)) << *local;
}

} // namespace
} // namespace tolmar
