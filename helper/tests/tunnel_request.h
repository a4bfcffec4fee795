// What the tests that bring a tunnel up through the running helper service share: the configuration they ask
// for, and whether the helper's answer in its data folder is a success for the last request.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/tests/support/file_io.h"

namespace tolmar::test {

inline constexpr std::string_view config_text =
    "[Interface]\nPrivateKey = 4JVUbfMOuCTQEdLz3AxHr2xV6C6d0w0MSgp2Rbjm9lE=\n"
    "Address = 10.64.0.2/32\n\n[Peer]\n"
    "PublicKey = C3O6hx8uLCeeTh4Ek1LtB1bnM0wVBz5zk8dxYOS8fGE=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// Whether the helper answered the last request with a success: it took the request out of `data_dir` and
// result.json holds a success (the desktop program deletes an earlier answer before each request).
inline bool helper_answered(const std::filesystem::path& data_dir) {
    const auto result = read_file(data_dir / "result.json");
    return !std::filesystem::exists(data_dir / "command.json") && result &&
           result->find("\"ok\":true") != std::string::npos;
}

} // namespace tolmar::test
