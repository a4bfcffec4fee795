// A fresh, uniquely named temporary folder for one test, removed with everything in it when the object ends.
#pragma once

#include <filesystem>

namespace tolmar::test {

class TempDir {
public:
    // Creates "<system temp>/tolmar-test-<8 hex digits>", for its owner only. Aborts the test program when that fails.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace tolmar::test
