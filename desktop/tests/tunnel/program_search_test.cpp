/*
 * Tests how the desktop program finds its helper and WireGuard programs. It covers a set-once
 * ResourceDir, the ordered candidate folders built from it and the program path, and first-match
 * searches over those folders. It also covers the fixed WireGuard install paths, which depend on
 * the ProgramFiles variable, and the diagnostics report that sums up what was found. Results
 * follow candidate order, and no list removes duplicates.
 */
#include "tunnel/program_search.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "support/os_specific.h"
#include "tunnel/diagnostics.h"
#include "tunnel_test_support.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using testing::FakeWorld;
using Paths = std::vector<fs::path>;

TEST(ResourceDir, is_set_once) {
    ResourceDir cell;
    EXPECT_EQ(cell.get(), std::nullopt);
    // Only the first set takes effect; later calls return false and leave the value as it was.
    EXPECT_TRUE(cell.set("/first"));
    EXPECT_FALSE(cell.set("/second"));
    EXPECT_EQ(cell.get(), fs::path("/first"));
}

TEST(ResourceDir, concurrent_setters_leave_one_value) {
    ResourceDir cell;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { winners += cell.set("/dir" + std::to_string(i)) ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // With eight racing setters exactly one reports success, and get then holds the winning
    // thread's value, whichever it was.
    EXPECT_EQ(winners, 1);
    ASSERT_TRUE(cell.get());
}

TEST(ProgramSearch, candidate_folders) {
    struct Case {
        const char* name;
        std::optional<fs::path> resource_dir;
        std::optional<fs::path> program;
        Paths expected;
    };
    // Each given folder adds its resources subfolder and then itself, resource folder before
    // program folder. A program path with no parent folder adds nothing.
    const Case cases[] = {
        {"both",
         fs::path("/res"),
         fs::path("/app/bin/tolmarvpn-desktop"),
         {"/res/resources", "/res", "/app/bin/resources", "/app/bin"}},
        {"no resource folder",
         std::nullopt,
         fs::path("/app/bin/tolmarvpn-desktop"),
         {"/app/bin/resources", "/app/bin"}},
        {"same folder twice",
         fs::path("/app/bin"),
         fs::path("/app/bin/tolmarvpn-desktop"),
         {"/app/bin/resources", "/app/bin", "/app/bin/resources", "/app/bin"}},
        {"no program path", fs::path("/res"), std::nullopt, {"/res/resources", "/res"}},
        {"program without a folder", std::nullopt, fs::path("tolmarvpn-desktop"), {}},
        {"nothing", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resource_dir_candidates(c.resource_dir, c.program), c.expected) << c.name;
    }

    ResourceDir empty;
    const auto program_folder = current_exe_path()->parent_path();
    // The ResourceDir overload takes the program path from current_exe_path.
    EXPECT_EQ(resource_dir_candidates(empty), (Paths{program_folder / "resources", program_folder}));
}

TEST(ProgramSearch, helper_in_resources_is_found_first) {
    TempDir dir;
    const auto helper = executable_name("tolmar-helper");
    testing::write_file(dir / "app" / helper, "");
    testing::write_file(dir / "app" / "resources" / helper, "");
    const Paths candidates{dir / "res" / "resources", dir / "res", dir / "app" / "resources", dir / "app"};
    // The first candidate holding the helper wins, so app/resources beats app even though both
    // hold it.
    EXPECT_EQ(find_helper_exe(candidates), dir / "app" / "resources" / helper);
    EXPECT_EQ(find_helper_exe({dir / "res"}), std::nullopt);
    EXPECT_EQ(find_helper_exe({}), std::nullopt);
}

TEST(ProgramSearch, existence_takes_any_kind_of_entry) {
    TempDir dir;
    const auto wireguard = executable_name("wireguard");
    fs::create_directories(dir / "a" / wireguard); // a folder of that name counts
    // Only existence is checked, so the folder named like the program is returned; dir / "a" also
    // exists but comes later.
    EXPECT_EQ(first_existing_path({dir / "missing", dir / "a" / "missing", dir / "a" / wireguard, dir / "a"}),
              dir / "a" / wireguard);
    EXPECT_EQ(first_existing_path({dir / "missing"}), std::nullopt);
    EXPECT_EQ(first_existing_path({}), std::nullopt);
    EXPECT_EQ(find_wireguard_exe({dir / "a"}), dir / "a" / wireguard);
}

TEST(ProgramSearch, wireguard_fixed_paths) {
    const auto name = executable_name("wireguard");
    Paths fixed;
    for (const auto& folder : program_files_folders()) {
        fixed.push_back(folder / "WireGuard" / name);
    }
    // program_files_folders gives two fixed folders. A set ProgramFiles variable adds a third path
    // after them, and even an empty value adds a relative WireGuard path.
    ASSERT_EQ(fixed.size(), 2u);
    const test::ScopedVariable restored("ProgramFiles", std::nullopt);
    EXPECT_EQ(wireguard_fixed_paths(), fixed);
    // The same folder as the first fixed path: tried twice.
    test::set_environment_variable("ProgramFiles", path_display_text(program_files_folders().front()));
    EXPECT_EQ(wireguard_fixed_paths(), (Paths{fixed[0], fixed[1], fixed[0]}));
    test::set_environment_variable("ProgramFiles", "");
    EXPECT_EQ(wireguard_fixed_paths().back(), fs::path("WireGuard") / name);
    // A ProgramFiles value that is not valid Unicode is dropped, leaving just the fixed paths.
    for (int kind = 0; kind < test::not_unicode_kinds; ++kind) {
        test::set_environment_not_unicode("ProgramFiles", "/bad", kind);
        EXPECT_EQ(wireguard_fixed_paths(), fixed) << kind;
    }
}

TEST(ProgramSearch, wireguard_beside_the_program_comes_before_the_installed_one) {
    TempDir dir;
    const auto name = executable_name("wireguard");
    testing::write_file(dir / "pf" / "WireGuard" / name, "");
    testing::write_file(dir / "app" / name, "");
    const test::ScopedVariable program_files("ProgramFiles", path_display_text(dir / "pf"));
    // Candidate folders are searched before the fixed paths, so the copy beside the program wins.
    EXPECT_EQ(find_wireguard_exe({dir / "res", dir / "app"}), dir / "app" / name);
    EXPECT_EQ(find_wireguard_exe({dir / "res"}), dir / "pf" / "WireGuard" / name);
    test::set_environment_variable("ProgramFiles", std::nullopt);
    // With the variable removed only the fixed folders remain, and this test expects no WireGuard
    // in them.
    EXPECT_EQ(find_wireguard_exe({dir / "res"}), std::nullopt);
}

TEST(Diagnostics, report_with_nothing_found) {
    FakeWorld world;
    ResourceDir empty;
    world.context().resource_dir = &empty;
    world.services("", false);
    // Each line is a label and a value: the program path, the resource folder or <not set>, each
    // program's path or NOT FOUND, and true or false for each service by name.
    EXPECT_EQ(vpn_diagnostics(world.context()), "exe: " + path_display_text(*current_exe_path()) +
                                                    "\n"
                                                    "resource_dir: <not set>\n"
                                                    "helper: NOT FOUND\n"
                                                    "wireguard: NOT FOUND\n"
                                                    "helper_service (TolmarHelper): false\n"
                                                    "tunnel_service (WireGuardTunnel$tolmar): false");
}

TEST(Diagnostics, report_with_both_programs_and_a_stopped_helper_service) {
    FakeWorld world;
    const auto helper = world.install_helper();
    const auto wireguard = world.install_wireguard();
    world.services("STOPPED", true);
    const auto report = vpn_diagnostics(world.context());
    EXPECT_EQ(report, "exe: " + path_display_text(*current_exe_path()) +
                          "\nresource_dir: " + path_display_text(world.resource_dir()) +
                          "\nhelper: " + path_display_text(helper) + "\nwireguard: " + path_display_text(wireguard) +
                          "\nhelper_service (TolmarHelper): true\ntunnel_service (WireGuardTunnel$tolmar): true");
    // Each service is queried once with sc query, the helper service first.
    EXPECT_EQ(world.calls(),
              (std::vector<testing::Call>{{"sc", "query", "TolmarHelper"}, {"sc", "query", "WireGuardTunnel$tolmar"}}));
}

TEST(Diagnostics, without_sc_both_services_read_false) {
    FakeWorld world;
    world.context().sc = world.root() / "missing" / "sc";
    const auto report = vpn_diagnostics(world.context());
    // Without sc both service lines read false; the rest of the report is not checked here.
    EXPECT_TRUE(
        report.ends_with("\nhelper_service (TolmarHelper): false\ntunnel_service (WireGuardTunnel$tolmar): false"))
        << report;
}

} // namespace
} // namespace tolmar
