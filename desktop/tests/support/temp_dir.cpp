/*
 * TempDir tries random names under the system temp folder until create_directory makes a new one,
 * then limits it to its owner. Any failure aborts, as there is no error return. The destructor
 * removes the tree and ignores errors.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

namespace tolmar::test {

TempDir::TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    // A collision only costs another try, with up to 100 random names.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // %08x pads to eight hex digits, so 0x1a2b gives "tolmar-test-00001a2b".
        std::snprintf(name, sizeof name, "tolmar-test-%08x", static_cast<unsigned>(random()));
        std::error_code error;
        // Creates the folder unless a folder of that name exists already; only this object ever uses it.
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = base / name;
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
            if (error) {
                std::fprintf(stderr, "cannot restrict %s: %s\n", path_.string().c_str(), error.message().c_str());
                std::abort();
            }
            return;
        }
        // create_directory returns false without an error when the name exists. An error means
        // something else failed, so retrying is pointless.
        if (error) {
            std::fprintf(stderr, "cannot create a folder in %s: %s\n", base.string().c_str(), error.message().c_str());
            std::abort();
        }
    }
    std::fprintf(stderr, "no free temporary folder name in %s\n", base.string().c_str());
    std::abort();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

} // namespace tolmar::test
