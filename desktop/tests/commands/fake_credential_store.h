// An in-memory credential store for the command tests; each operation can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.h"

namespace tolmar::testing {

// Each operation holds the mutex for its whole body, so tests may call it from several threads. An
// injected error is checked before the map is touched, so a failing call leaves the stored items
// as they were.
class FakeCredentialStore final : public CredentialStore {
public:
    tl::expected<SecretBytes, CredentialStoreError> read(std::string_view target) override {
        std::lock_guard lock(mutex_);
        if (read_error) {
            return tl::unexpected(CredentialStoreError{*read_error});
        }
        auto found = items_.find(std::string(target));
        if (found == items_.end()) {
            // An absent target is reported as not_found, never as an empty secret.
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        return SecretBytes(found->second);
    }
    tl::expected<void, CredentialStoreError> write(const GenericCredential& credential) override {
        std::lock_guard lock(mutex_);
        if (write_error) {
            return tl::unexpected(CredentialStoreError{*write_error});
        }
        // operator[] creates the entry on the first write, and assign replaces every earlier byte,
        // so a second write to the same target overwrites the old secret instead of appending to
        // it.
        items_[credential.target_name].assign(credential.secret.begin(), credential.secret.end());
        return {};
    }
    tl::expected<void, CredentialStoreError> remove(std::string_view target) override {
        std::lock_guard lock(mutex_);
        if (remove_error) {
            return tl::unexpected(CredentialStoreError{*remove_error});
        }
        // erase returns how many keys it removed. Zero means the target was never written or was
        // already removed, and both cases give not_found.
        if (items_.erase(std::string(target)) == 0) {
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        return {};
    }

    // A test sets these before calling. While one is set, the matching operation returns that code
    // on every call, until the test resets it to nullopt.
    std::optional<std::uint32_t> read_error, write_error, remove_error;

private:
    std::mutex mutex_;
    // Targets are compared as exact strings, so two names that differ only in case are separate
    // entries.
    std::map<std::string, std::vector<unsigned char>> items_;
};

} // namespace tolmar::testing
