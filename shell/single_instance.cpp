// The portable part of shell/single_instance.h: the handover as it travels, one JSON object.
#include "shell/single_instance.h"

#include <nlohmann/json.hpp>

namespace tolmar::shell {

std::string encode_handover(const Handover& handover) {
    nlohmann::json message = {{"cwd", handover.cwd}, {"args", handover.args}};
    // The first argument, -1, gives compact output without escaping non-ASCII. With replace,
    // invalid UTF-8 in an argument becomes U+FFFD instead of throwing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> decode_handover(const std::string& text) {
    // Malformed text parses to a discarded value rather than throwing. That value is not an
    // object, so the check below rejects it.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("cwd") || !message["cwd"].is_string() || !message.contains("args") ||
        !message["args"].is_array()) {
        return std::nullopt;
    }
    Handover handover;
    handover.cwd = message["cwd"].get<std::string>();
    for (const auto& arg : message["args"]) {
        // One non-string argument rejects the whole handover. Keys other than cwd and args are
        // ignored.
        if (!arg.is_string()) {
            return std::nullopt;
        }
        handover.args.push_back(arg.get<std::string>());
    }
    return handover;
}

} // namespace tolmar::shell
