// The credential store on Windows: generic credentials of the user's credential set (CredReadW, CredWriteW,
// CredDeleteW), looked up by target name. The secret is the credential blob, byte for byte.
#include "platform/credential_store.h"

#include <memory>
#include <vector>

#include <windows.h>

#include <wincred.h>

#include "platform/windows/win32.h"

namespace tolmar {
namespace {

// A credential the store handed out, released with CredFree.
struct CredentialFree {
    void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

// A copy of the secret for CredWriteW, which takes a writable blob; zeroed when it goes.
class BlobCopy {
public:
    explicit BlobCopy(std::span<const unsigned char> secret) : bytes_(secret.begin(), secret.end()) {}
    BlobCopy(const BlobCopy&) = delete;
    BlobCopy& operator=(const BlobCopy&) = delete;
    ~BlobCopy() { secure_zero(bytes_); }

    unsigned char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
    DWORD size() const { return static_cast<DWORD>(bytes_.size()); }

private:
    std::vector<unsigned char> bytes_;
};

tl::unexpected<CredentialStoreError> failure(DWORD code) {
    return tl::unexpected(CredentialStoreError{code});
}

tl::unexpected<CredentialStoreError> last_failure() {
    return failure(::GetLastError());
}

// A name for the store: UTF-16 without an embedded NUL, which the store would cut the name at.
std::optional<std::wstring> store_text(std::string_view text) {
    auto wide = win32::to_wide(text);
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
        return std::nullopt;
    }
    return wide;
}

class WindowsCredentialStore final : public CredentialStore {
public:
    tl::expected<SecretBytes, CredentialStoreError> read(std::string_view target_name) override {
        const auto target = store_text(target_name);
        if (!target) {
            return failure(credential_error::invalid_parameter);
        }
        CREDENTIALW* raw = nullptr;
        if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            return last_failure();
        }
        const CredentialPtr credential(raw);
        const std::span blob(credential->CredentialBlob,
                             credential->CredentialBlob != nullptr ? credential->CredentialBlobSize : 0);
        SecretBytes secret(blob);
        // The store's copy goes back zeroed.
        secure_zero(blob);
        return secret;
    }

    tl::expected<void, CredentialStoreError> write(const GenericCredential& credential) override {
        const auto target = store_text(credential.target_name);
        const auto user = store_text(credential.user_name);
        const auto comment = store_text(credential.comment);
        if (!target || !user || !comment) {
            return failure(credential_error::invalid_parameter);
        }
        BlobCopy blob(credential.secret);
        CREDENTIALW record{};
        record.Flags = 0;
        record.Type = CRED_TYPE_GENERIC;
        record.TargetName = const_cast<wchar_t*>(target->c_str());
        record.Comment = comment->empty() ? nullptr : const_cast<wchar_t*>(comment->c_str());
        record.CredentialBlobSize = blob.size();
        record.CredentialBlob = blob.data();
        record.Persist = CRED_PERSIST_ENTERPRISE;
        record.AttributeCount = 0;
        record.Attributes = nullptr;
        record.TargetAlias = nullptr;
        record.UserName = const_cast<wchar_t*>(user->c_str());
        if (!::CredWriteW(&record, 0)) {
            return last_failure();
        }
        return {};
    }

    tl::expected<void, CredentialStoreError> remove(std::string_view target_name) override {
        const auto target = store_text(target_name);
        if (!target) {
            return failure(credential_error::invalid_parameter);
        }
        if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
            return last_failure();
        }
        return {};
    }
};

} // namespace

void secure_zero(std::span<unsigned char> bytes) {
    if (!bytes.empty()) {
        ::SecureZeroMemory(bytes.data(), bytes.size());
    }
}

CredentialStore& platform_credential_store() {
    static WindowsCredentialStore store;
    return store;
}

} // namespace tolmar
