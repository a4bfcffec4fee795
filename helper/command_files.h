// The two records of the command files in the data folder: the request the desktop program leaves in
// command.json and the answer the helper service writes to result.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolmar {

// A request: "up" or "down" (any text is read; other actions are answered with a failure).
struct HelperCommand {
    std::string action;
    std::uint64_t nonce = 0;

    // Reads the whole bytes of command.json: valid UTF-8 without a byte-order mark, one object holding
    // `action` (a string) and `nonce` (a plain unsigned integer) exactly once each, unknown members skipped,
    // or the array [action, nonce]; JSON white space around it. Anything else is no request.
    static std::optional<HelperCommand> deserialize(std::string_view bytes);
};

// An answer: `error` is present exactly when `ok` is false.
struct HelperResult {
    std::uint64_t nonce = 0;
    bool ok = false;
    std::optional<std::string> error;

    static HelperResult success(std::uint64_t nonce) { return HelperResult{nonce, true, std::nullopt}; }
    static HelperResult failure(std::uint64_t nonce, std::string text) {
        return HelperResult{nonce, false, std::move(text)};
    }

    // The exact bytes of result.json: {"nonce":<n>,"ok":true} or {"nonce":<n>,"ok":false,"error":"<text>"},
    // compact, no line break.
    std::string to_json() const;
};

} // namespace tolmar
