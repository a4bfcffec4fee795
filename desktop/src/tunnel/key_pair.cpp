#include "tunnel/key_pair.h"

#include <cstdlib>

#include <sodium.h>

namespace tolmar {
namespace {

constexpr std::size_t key_size = 32;
static_assert(crypto_scalarmult_curve25519_BYTES == key_size);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == key_size);

std::string base64(const std::uint8_t* bytes) {
    char text[sodium_base64_ENCODED_LEN(key_size, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, key_size, sodium_base64_VARIANT_ORIGINAL);
    std::string out(text);
    sodium_memzero(text, sizeof text);
    return out;
}

void ensure_sodium() {
    // sodium_init is safe to call from any thread and more than once; it returns 1 when already done.
    if (sodium_init() < 0) {
        std::abort();
    }
}

} // namespace

KeyPair key_pair_from_private_bytes(const std::array<std::uint8_t, 32>& private_bytes) {
    ensure_sodium();
    std::array<std::uint8_t, key_size> public_bytes{};
    // The function clamps its own copy of the scalar; the bytes given stay as they are.
    if (crypto_scalarmult_curve25519_base(public_bytes.data(), private_bytes.data()) != 0) {
        std::abort(); // only possible for an all-zero result, which the base point never gives
    }
    return KeyPair{base64(private_bytes.data()), base64(public_bytes.data())};
}

KeyPair generate_key_pair() {
    ensure_sodium();
    std::array<std::uint8_t, key_size> secret{};
    randombytes_buf(secret.data(), secret.size());
    KeyPair pair = key_pair_from_private_bytes(secret);
    sodium_memzero(secret.data(), secret.size());
    return pair;
}

} // namespace tolmar
