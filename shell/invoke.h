// One call from the page: a command name, a JSON object of arguments and the means to answer it.
//
// A Responder answers its call exactly once, from any thread; the answer is carried to the page on the
// event-loop thread. A Responder dropped without an answer rejects its call, so no page promise is left pending.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/outcome.h"
#include "shell/state.h"

namespace tolmar::shell {

class Responder {
public:
    // Receives (resolved?, answer as JSON text) once.
    using Sink = std::function<void(bool, std::string)>;

    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    ~Responder();

    // Resolves the call with a JSON value given as compact JSON text.
    void resolve(std::string json);
    // Rejects the call with a JSON value given as compact JSON text.
    void reject(std::string json);
    // Rejects the call with a plain text (sent as a JSON string).
    void reject_text(std::string_view text);

    bool answered() const { return !sink_; }

private:
    void answer(bool ok, std::string json);
    Sink sink_;
};

struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    Responder responder;
    // The label of the window whose page sent the call.
    std::string window_label;
};

// The shell's argument readers: a missing key or a value of another JSON type fails with the shell's own plain
// text, which the caller sends as the rejection.
[[nodiscard]] Outcome<std::string> string_arg(const Invocation& call, std::string_view key);
[[nodiscard]] Outcome<bool> bool_arg(const Invocation& call, std::string_view key);

// The managed value of type T, as the argument `key` of the call; fails when T is not managed.
template <typename T>
[[nodiscard]] Outcome<std::shared_ptr<T>> state_arg(const StateRegistry& registry, const Invocation& call,
                                                    std::string_view key) {
    if (auto value = registry.get<T>()) {
        return value;
    }
    return shell_error("command `" + call.command + "`: no managed state for argument `" + std::string(key) + "`");
}

// The text the shell rejects an unknown command with.
std::string unknown_command_text(std::string_view command);

} // namespace tolmar::shell
