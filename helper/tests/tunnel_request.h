// What the tests that bring a tunnel up through the running helper service share: the configuration they ask
// for, and whether the helper's answer in its data folder is a success for the request standing beside it.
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

// Whether result.json in `data_dir` answers, with success, the request that stands in command.json.
inline bool helper_answered(const std::filesystem::path& data_dir) {
    const auto command = read_file(data_dir / "command.json");
    const auto result = read_file(data_dir / "result.json");
    if (!command || !result) {
        return false;
    }
    const auto nonce = command->substr(command->find("\"nonce\":"));
    return result->find(nonce.substr(0, nonce.size() - 1)) != std::string::npos &&
           result->find("\"ok\":true") != std::string::npos;
}

} // namespace tolmar::test
