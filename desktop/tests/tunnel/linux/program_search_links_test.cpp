// Program search on Linux: entries found through symbolic links.
#include "tunnel/program_search.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;

// A dangling link counts as missing because existence follows the link. The path through the
// linked folder is returned as given, not resolved, so the later dir / "a" is never reached.
TEST(ProgramSearch, existence_follows_links) {
    test::TempDir dir;
    fs::create_directories(dir / "a" / "wireguard");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "a", dir / "link");
    EXPECT_EQ(first_existing_path({dir / "dangling", dir / "missing", dir / "link" / "wireguard", dir / "a"}),
              dir / "link" / "wireguard");
    EXPECT_EQ(first_existing_path({dir / "dangling"}), std::nullopt);
}

} // namespace
} // namespace tolmar
