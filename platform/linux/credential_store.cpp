// The credential store on Linux: one Secret Service item per target name (through libsecret), whose secret is
// the credential's bytes unchanged. There is no fallback to a file: when the Secret Service cannot be reached,
// every call fails.
#include "platform/credential_store.h"

#include <memory>

#include <libsecret/secret.h>

namespace tolmar {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "app.tolmarvpn.GenericCredential",
        SECRET_SCHEMA_NONE,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The Windows code that tells the caller what kind of failure this was.
CredentialStoreError to_store_error(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return {credential_error::cancelled};
    }
    // No session bus, no Secret Service on it, or a locked keyring: the store cannot be reached.
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
        g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return {credential_error::no_such_logon_session};
    }
    return {credential_error::internal_error};
}

class SecretServiceStore final : public CredentialStore {
public:
    tl::expected<SecretBytes, CredentialStoreError> read(std::string_view target_name) override {
        const std::string target(target_name);
        GError* raw_error = nullptr;
        const std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
            credential_schema(), nullptr, &raw_error, "target", target.c_str(), nullptr));
        const ErrorPtr error(raw_error);
        if (error) {
            return tl::unexpected(to_store_error(error.get()));
        }
        if (!value) {
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        return SecretBytes(std::span(reinterpret_cast<const unsigned char*>(data), length));
    }

    tl::expected<void, CredentialStoreError> write(const GenericCredential& credential) override {
        // secret_value_new copies into the library's own memory, which it clears when freeing.
        static const char empty[] = "";
        const auto* data = credential.secret.empty() ? empty : reinterpret_cast<const gchar*>(credential.secret.data());
        const std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(data, static_cast<gssize>(credential.secret.size()), "application/octet-stream"));
        GError* raw_error = nullptr;
        // Replaces the item whose attributes are the same.
        const gboolean stored = secret_password_store_binary_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, credential.comment.c_str(), value.get(), nullptr,
            &raw_error, "target", credential.target_name.c_str(), "user", credential.user_name.c_str(), nullptr);
        const ErrorPtr error(raw_error);
        if (error) {
            return tl::unexpected(to_store_error(error.get()));
        }
        if (!stored) {
            return tl::unexpected(CredentialStoreError{credential_error::internal_error});
        }
        return {};
    }

    tl::expected<void, CredentialStoreError> remove(std::string_view target_name) override {
        const std::string target(target_name);
        GError* raw_error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(credential_schema(), nullptr, &raw_error, "target", target.c_str(), nullptr);
        const ErrorPtr error(raw_error);
        if (error) {
            return tl::unexpected(to_store_error(error.get()));
        }
        if (!removed) {
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        return {};
    }
};

} // namespace

CredentialStore& platform_credential_store() {
    static SecretServiceStore store;
    return store;
}

} // namespace tolmar
