/*
 * ScopedEnv reads the old value first (old_ is initialized after name_) and restores it, or its
 * absence, on destruction.
 */
#include "support/environment.h"

#include "platform/system.h"

namespace tolmar::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string_view> value)
    : name_(std::move(name)), old_(environment_variable(name_)) {
    set_environment(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_environment(name_, old_);
}

} // namespace tolmar::test
