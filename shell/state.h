// StateRegistry: the shell's managed state, one shared value per type. Values are registered before the event
// loop runs and only looked up afterwards, from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tolmar::shell {

class StateRegistry {
public:
    // Registers `value` as the one value of type T. Returns false (and keeps the first value) when T already has one.
    template <typename T> bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The value registered for T, or null when none is.
    template <typename T> std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto found = values_.find(std::type_index(typeid(T)));
        return found == values_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace tolmar::shell
