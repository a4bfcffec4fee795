// The desktop program's tunnel layer with this helper beside it, the stand-ins in place of the Windows tools
// and the service manager in a folder of the test's own.
#include <string>

#include <gtest/gtest.h>

#include "helper/tests/tunnel_request.h"
#include "platform/linux/service_manager/tests/test_support.h"
#include "platform/process.h"
#include "tunnel/program_search.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_control.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::config_text;
using test::read_file;
using test::wait_for;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PROGRAMDATA", (temp.path() / "data").c_str(), 1);
        ::unsetenv("TOLMAR_REFUSE_ELEVATION");
        resource_dir.set(fs::path(test::helper_exe()).parent_path());
        context.sc = fs::path(test::stand_ins_dir()) / "sc";
        context.powershell = fs::path(test::stand_ins_dir()) / "powershell";
        context.resource_dir = &resource_dir;
    }
    void TearDown() override { ::unsetenv("TOLMAR_REFUSE_ELEVATION"); }

    ProcessOutput sc_query(const std::string& name) {
        auto output = run_process(context.sc, std::vector<std::string>{"query", name});
        return output.value_or(ProcessOutput{-2, "", ""});
    }
    bool running(const std::string& name) { return sc_query(name).stdout_data.find("RUNNING") != std::string::npos; }

    bool helper_answered() { return test::helper_answered(temp.path() / "data" / "TolmarVPN"); }

    test::TempDir temp;
    test::ServiceRoot services{temp.path() / "services"};
    ResourceDir resource_dir;
    TunnelContext context;
};

TEST_F(EndToEnd, first_bring_up_repairs_the_helper_and_later_ones_need_no_elevation) {
    ASSERT_FALSE(running("TolmarHelper"));

    // No helper service yet: one elevated repair, then the request through the command files.
    auto first = tunnel_up(config_text, context);
    ASSERT_TRUE(first.has_value()) << first.error().to_message();
    EXPECT_TRUE(running("TolmarHelper"));
    EXPECT_TRUE(helper_answered());
    EXPECT_EQ(sc_query("WireGuardTunnel$tolmar").exit_code, 0);

    // From now on every elevation prompt is refused, so only the helper path can succeed.
    ::setenv("TOLMAR_REFUSE_ELEVATION", "1", 1);
    auto second = tunnel_up(config_text, context);
    ASSERT_TRUE(second.has_value()) << second.error().to_message();
    EXPECT_TRUE(helper_answered());
    EXPECT_TRUE(running("WireGuardTunnel$tolmar"));

    auto down = take_down(true, context);
    ASSERT_TRUE(down.has_value()) << down.error().to_message();
    EXPECT_EQ(*down, TakeDown::Done);
    EXPECT_TRUE(helper_answered());
    EXPECT_NE(sc_query("WireGuardTunnel$tolmar").exit_code, 0);
    EXPECT_TRUE(running("TolmarHelper"));
}

} // namespace
} // namespace tolmar
