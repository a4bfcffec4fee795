/*
 * Answers each page call at most once and reads its arguments. A Responder takes its sink out
 * before calling it, so a second answer, or an answer after a move, does nothing. An unanswered
 * Responder that is destroyed or overwritten rejects its call with a fixed JSON text. The argument
 * readers look the key up in the call's argument object and check its JSON type. Each failure
 * names the command and the argument.
 */
#include "shell/invoke.h"

namespace tolmar::shell {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}
// The source is left with no sink, so its destructor does not reject the call that this Responder
// now owns.
Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            // The call this Responder held is rejected before it takes the other's sink; otherwise
            // that call would never get an answer.
            answer(false, nlohmann::json("command was dropped without an answer").dump());
        }
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}
Responder::~Responder() {
    if (sink_) {
        answer(false, nlohmann::json("command was dropped without an answer").dump());
    }
}

void Responder::answer(bool ok, std::string json) {
    if (!sink_) {
        return;
    }
    // The sink is cleared before it is called, so answered() is true even if the sink throws, and
    // a nested answer from inside the sink does nothing.
    auto sink = std::exchange(sink_, nullptr);
    try {
        sink(ok, std::move(json));
    } catch (...) {
        // The page side is gone or the answer could not be queued; nothing more can be done for this call.
    }
}

void Responder::resolve(std::string json) {
    answer(true, std::move(json));
}
void Responder::reject(std::string json) {
    answer(false, std::move(json));
}
void Responder::reject_text(std::string_view text) {
    answer(false, nlohmann::json(std::string(text)).dump());
}

namespace {

// The pointer points into call.args. Args of [] fail as "arguments must be a JSON object", and {}
// asked for "path" fails as "missing argument `path`".
Outcome<const nlohmann::json*> find_arg(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) {
        return shell_error("command `" + call.command + "`: arguments must be a JSON object");
    }
    auto found = call.args.find(key);
    if (found == call.args.end()) {
        return shell_error("command `" + call.command + "`: missing argument `" + std::string(key) + "`");
    }
    return &*found;
}

std::string type_text(const Invocation& call, std::string_view key, std::string_view expected) {
    return "command `" + call.command + "`: argument `" + std::string(key) + "` must be " + std::string(expected);
}

} // namespace

Outcome<std::string> string_arg(const Invocation& call, std::string_view key) {
    auto value = find_arg(call, key);
    if (!value) {
        return tl::unexpected(value.error());
    }
    // There is no conversion, so a string "true" passed to bool_arg fails with "must be a
    // boolean".
    if (!(*value)->is_string()) {
        return shell_error(type_text(call, key, "a string"));
    }
    return (*value)->get<std::string>();
}

Outcome<bool> bool_arg(const Invocation& call, std::string_view key) {
    auto value = find_arg(call, key);
    if (!value) {
        return tl::unexpected(value.error());
    }
    if (!(*value)->is_boolean()) {
        return shell_error(type_text(call, key, "a boolean"));
    }
    return (*value)->get<bool>();
}

std::string unknown_command_text(std::string_view command) {
    return "unknown command `" + std::string(command) + "`";
}

} // namespace tolmar::shell
