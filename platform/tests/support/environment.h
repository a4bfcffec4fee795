// Environment variables for tests: set (or unset) for the life of an object, restored afterwards, so tests that
// share one process leave no trace for the next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar::test {

// Sets or, with none, unsets the variable `name` in this process's environment (the one child processes
// inherit). Values are UTF-8; on Linux any bytes.
void set_environment_variable(std::string_view name, std::optional<std::string_view> value);

// The variable's value as the system holds it, none when unset; on Windows none also for a value that is not
// valid UTF-16.
std::optional<std::string> get_environment_variable(std::string_view name);

class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string_view> value)
        : name_(std::move(name)), saved_(get_environment_variable(name_)) {
        set_environment_variable(name_, value);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (saved_) {
            set_environment_variable(name_, std::string_view(*saved_));
        } else {
            set_environment_variable(name_, std::nullopt);
        }
    }

    void set(std::optional<std::string_view> value) { set_environment_variable(name_, value); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

} // namespace tolmar::test
