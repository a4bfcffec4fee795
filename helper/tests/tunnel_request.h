// What the tests that bring a tunnel up through the running helper service share: the configuration they ask
// for, this user's own folder in the data folder, and whether the helper's answer there is a success for the
// request that stands there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "platform/tests/support/file_io.h"

namespace tolmar::test {

inline constexpr std::string_view config_text =
    "[Interface]\nPrivateKey = 4JVUbfMOuCTQEdLz3AxHr2xV6C6d0w0MSgp2Rbjm9lE=\n"
    "Address = 10.64.0.2/32\n\n[Peer]\n"
    "PublicKey = C3O6hx8uLCeeTh4Ek1LtB1bnM0wVBz5zk8dxYOS8fGE=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// This process's user's own folder in the data folder.
inline std::filesystem::path user_folder(const std::filesystem::path& data_dir) {
    return data_dir / path_from_utf8(current_user_id());
}

// The nonce of the request standing in `command_text`, as its digits; empty without one.
inline std::string nonce_digits(const std::string& command_text) {
    const auto at = command_text.find("\"nonce\":");
    if (at == std::string::npos) {
        return {};
    }
    const auto digits = at + 8;
    return command_text.substr(digits, command_text.find_first_not_of("0123456789", digits) - digits);
}

// Whether the helper answered the last request of this user's with a success: result.json in the user's
// folder holds a success for the nonce that stands in command.json there.
inline bool helper_answered(const std::filesystem::path& data_dir) {
    const auto folder = user_folder(data_dir);
    const auto nonce = nonce_digits(read_file(folder / "command.json").value_or(""));
    const auto result = read_file(folder / "result.json");
    return !nonce.empty() && result && result->find("\"nonce\":" + nonce + ",\"ok\":true") != std::string::npos;
}

} // namespace tolmar::test
