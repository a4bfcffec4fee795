// The worker's Windows-only cases: UTF-16 names on the way to wireguard.exe and in PROGRAMDATA, the Windows codes
// of a refused tolmar.conf.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "helper/tests/worker_fixture.h"
#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "platform/windows/win32.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::WorkerFixture;

// The data folder gets a name beyond ASCII, and wireguard.exe must still receive the
// configuration's path to it intact.
TEST_F(WorkerFixture, windows_a_configuration_path_beyond_ascii_reaches_wireguard_unchanged) {
    data_dir = temp.path() / fs::path(L"J\u00fcrgen \u65e5\u672c") / "TolmarVPN";
    fs::create_directories(data_dir);
    place_wireguard(helper_dir);
    answer(0);
    config();
    EXPECT_EQ(carry("up", 3).to_json(), R"({"nonce":3,"ok":true})");
    // runs() is the fake wireguard.exe's log; its one line must name exactly the helper's copy of
    // the configuration under that folder.
    EXPECT_EQ(runs(), "/installtunnelservice\t" + path_display_text(config_copy()) + "\n");
    EXPECT_NE(runs().find("J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos) << runs();
}

// A second name of another file or a file past the bound is never read for wireguard.exe.
TEST_F(WorkerFixture, windows_tolmar_conf_refusals_carry_the_windows_codes) {
    place_wireguard(helper_dir);
    answer(0);
    const fs::path secret = temp.path() / "system-only.conf";
    test::write_file(secret, "[Interface]\nPrivateKey = secret\n");
    make_user_dir();
    const fs::path conf = user_dir() / "tolmar.conf";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& conf, const fs::path& secret);
        DWORD code;
    };
    // Each plant leaves a tolmar.conf that the worker must refuse with that case's Windows error
    // code; runs() staying empty shows wireguard.exe never started.
    const Case cases[] = {
        {"a second name of another file",
         [](const fs::path& conf, const fs::path& secret) { fs::create_hard_link(secret, conf); },
         ERROR_TOO_MANY_LINKS},
        {"one byte past the bound",
         [](const fs::path& conf, const fs::path&) { test::write_file(conf, std::string(max_config_bytes + 1, '#')); },
         ERROR_FILE_TOO_LARGE},
    };
    for (const auto& c : cases) {
        // Each case starts with no tolmar.conf, and the log is removed so runs() shows only this
        // case's runs.
        fs::remove(conf);
        c.plant(conf, secret);
        fs::remove(beside(".log"));
        EXPECT_EQ(carry("up", 3).to_json(),
                  HelperResult::failure(3, "unusable tolmar.conf: " + win32::os_error(c.code).text()).to_json())
            << c.name;
        EXPECT_EQ(runs(), "") << c.name;
    }
    // The hard link shares the secret file's content, so this confirms the refused case left that
    // content unchanged.
    EXPECT_EQ(test::read_file(secret), "[Interface]\nPrivateKey = secret\n");
}

// The worker keeps the data folder open without delete sharing: it cannot be renamed from under the worker.
TEST_F(WorkerFixture, windows_the_data_folder_cannot_be_renamed_while_the_worker_holds_it) {
    place_wireguard(helper_dir);
    start_worker();
    let_turns_pass(1);
    // With the worker started and a turn passed, the rename must fail; after the stop the same
    // rename succeeds, so only the worker's open handle blocked it.
    EXPECT_FALSE(::MoveFileExW(data_dir.c_str(), (temp.path() / "moved").c_str(), 0));
    EXPECT_TRUE(fs::is_directory(data_dir));
    stop_worker();
    EXPECT_TRUE(::MoveFileExW(data_dir.c_str(), (temp.path() / "moved").c_str(), 0));
}

TEST(HelperDataDirWindows, programdata_that_is_not_unicode_falls_back_to_the_temporary_folder) {
    // The guard restores PROGRAMDATA afterwards. The value is then set through the wide API, since
    // a lone high surrogate cannot be written as UTF-8 text.
    test::ScopedVariable programdata("PROGRAMDATA", std::nullopt);
    // 0xD800 with no low surrogate after it makes the value invalid UTF-16, so helper_data_dir
    // falls back to the temporary folder.
    const wchar_t lone[] = {L'C', L':', L'\\', 0xD800, 0};
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PROGRAMDATA", lone));
    EXPECT_EQ(helper_data_dir(), temp_directory() / "TolmarVPN");
    // A valid value is used with TolmarVPN appended, and its non-ASCII character survives the
    // conversion to the native wide path.
    programdata.set("C:\\Data\\J\xc3\xbcrgen");
    EXPECT_EQ(helper_data_dir().native(), L"C:\\Data\\J\u00fcrgen\\TolmarVPN");
}

} // namespace
} // namespace tolmar
