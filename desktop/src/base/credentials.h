// The credential-store entry that holds the account number: service "app.tolmarvpn.desktop", user
// "account-number", a generic credential whose secret is the number as UTF-16LE code units (no terminating
// zero). Every operation opens the entry anew, blocks while the store works, takes no lock and never retries;
// every failure is a secure_store_error with the store's text. Buffers that held the secret are zeroed.
//
// The store is a parameter so tests can hand in a fake; the default is the OS store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credential_store.h"

namespace tolmar {

inline constexpr std::string_view credential_service = "app.tolmarvpn.desktop";
inline constexpr std::string_view credential_user = "account-number";
// The largest secret the store takes, in bytes.
inline constexpr std::size_t credential_secret_limit = 2560;

// The entry for the fixed service and user in `store`. Cheap; holds no handle of the store.
class CredentialEntry {
public:
    explicit CredentialEntry(CredentialStore& store);

    // "account-number.app.tolmarvpn.desktop"
    const std::string& target_name() const { return target_name_; }

    // The stored text exactly as stored, or none when there is no entry.
    [[nodiscard]] Result<std::optional<std::string>> get_password() const;
    // Stores `text`, replacing any stored one; refused before any store call when longer than the limit.
    [[nodiscard]] Result<void> set_password(std::string_view text) const;
    // Removes the entry; no entry counts as success.
    [[nodiscard]] Result<void> delete_password() const;

private:
    CredentialStore& store_;
    std::string target_name_;
};

[[nodiscard]] Result<CredentialEntry> credential_entry(CredentialStore& store = platform_credential_store());

[[nodiscard]] Result<std::optional<std::string>>
load_account_number(CredentialStore& store = platform_credential_store());
[[nodiscard]] Result<void> save_account_number(std::string_view number,
                                               CredentialStore& store = platform_credential_store());
[[nodiscard]] Result<void> delete_account_number(CredentialStore& store = platform_credential_store());

// The text of a store failure, as it follows "secure storage error: ".
std::string credential_store_failure_text(CredentialStoreError error);

} // namespace tolmar
