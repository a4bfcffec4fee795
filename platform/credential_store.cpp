// The portable part of the credential-store facility.
#include "platform/credential_store.h"

#include <sodium.h>

namespace tolmar {

void secure_zero(std::span<unsigned char> bytes) {
    if (!bytes.empty()) {
        sodium_memzero(bytes.data(), bytes.size());
    }
}

} // namespace tolmar
