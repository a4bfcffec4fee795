// The worker's Windows-only cases: UTF-16 names on the way to wireguard.exe and in PROGRAMDATA.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "helper/tests/worker_fixture.h"
#include "platform/system.h"
#include "platform/tests/support/environment.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::WorkerFixture;

TEST_F(WorkerFixture, windows_a_configuration_path_beyond_ascii_reaches_wireguard_unchanged) {
    data_dir = temp.path() / fs::path(L"J\u00fcrgen \u65e5\u672c") / "TolmarVPN";
    fs::create_directories(data_dir);
    place_wireguard(helper_dir);
    answer(0);
    EXPECT_EQ(carry_out(HelperCommand{"up", 3}, settings, folder()).to_json(), R"({"nonce":3,"ok":true})");
    EXPECT_EQ(runs(), "/installtunnelservice\t" + path_display_text(data_dir / "tolmar.conf") + "\n");
    EXPECT_NE(runs().find("J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos) << runs();
}

TEST(HelperDataDirWindows, programdata_that_is_not_unicode_falls_back_to_the_temporary_folder) {
    test::ScopedVariable programdata("PROGRAMDATA", std::nullopt);
    const wchar_t lone[] = {L'C', L':', L'\\', 0xD800, 0};
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PROGRAMDATA", lone));
    EXPECT_EQ(helper_data_dir(), temp_directory() / "TolmarVPN");
    programdata.set("C:\\Data\\J\xc3\xbcrgen");
    EXPECT_EQ(helper_data_dir().native(), L"C:\\Data\\J\u00fcrgen\\TolmarVPN");
}

} // namespace
} // namespace tolmar
