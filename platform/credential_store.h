// The operating system's credential store: generic credentials looked up by target name, each holding a secret
// of bytes. On Windows these are the generic credentials of CredReadW / CredWriteW / CredDeleteW; elsewhere a
// store of our own takes their place. Failures are Windows error codes on every OS, so callers describe them
// one way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tolmar {

// Windows error codes a store reports.
namespace credential_error {
inline constexpr std::uint32_t invalid_parameter = 87;       // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t invalid_flags = 1004;         // ERROR_INVALID_FLAGS
inline constexpr std::uint32_t not_found = 1168;             // ERROR_NOT_FOUND: no credential with that name
inline constexpr std::uint32_t cancelled = 1223;             // ERROR_CANCELLED
inline constexpr std::uint32_t no_such_logon_session = 1312; // ERROR_NO_SUCH_LOGON_SESSION: store unreachable
inline constexpr std::uint32_t internal_error = 1359;        // ERROR_INTERNAL_ERROR
inline constexpr std::uint32_t bad_username = 2202;          // ERROR_BAD_USERNAME
} // namespace credential_error

struct CredentialStoreError {
    std::uint32_t code = 0;
    friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void secure_zero(std::span<unsigned char> bytes);

// A secret's bytes; zeroed when destroyed or replaced. Move-only.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const unsigned char> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { clear(); }

    std::span<const unsigned char> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    void clear() {
        secure_zero(bytes_);
        bytes_.clear();
    }

private:
    std::vector<unsigned char> bytes_;
};

// What a write stores: a generic credential with these fields (on Windows with CRED_PERSIST_ENTERPRISE, no
// flags, no attributes and no alias).
struct GenericCredential {
    std::string target_name; // UTF-8; identifies the credential
    std::string user_name;   // UTF-8
    std::span<const unsigned char> secret;
    std::string comment; // a short note for people looking at the store; never read back
};

// A credential store. Calls block while the store works; an implementation is safe to use from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret of the credential `target_name`, or not_found.
    [[nodiscard]] virtual tl::expected<SecretBytes, CredentialStoreError> read(std::string_view target_name) = 0;
    // Creates or replaces the credential `credential.target_name`. On failure the stored one is unchanged.
    [[nodiscard]] virtual tl::expected<void, CredentialStoreError> write(const GenericCredential& credential) = 0;
    // Removes the credential `target_name`; not_found when there is none.
    [[nodiscard]] virtual tl::expected<void, CredentialStoreError> remove(std::string_view target_name) = 0;
};

// The store of this OS (process-wide, lives until the process ends).
CredentialStore& platform_credential_store();

} // namespace tolmar
