// A fresh X25519 key pair for one connection, both halves as standard Base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolmar {

// The two halves of a key pair, each 32 bytes as standard Base64 with padding: 44 characters ending in "=".
struct KeyPair {
    std::string private_key;
    std::string public_key;
};

// Draws 32 bytes from the system's random source as the private key, exactly as drawn (not clamped), and
// derives the X25519 public key (the scalar clamped on a copy). The raw secret bytes are wiped before it
// returns. It cannot fail: when the random source cannot be set up the process is ended, since a key pair
// made without it must never be used. Any thread.
[[nodiscard]] KeyPair generate_key_pair();

// The key pair of the given private-key bytes, encoded as generate_key_pair does. The caller wipes its bytes.
[[nodiscard]] KeyPair key_pair_from_private_bytes(const std::array<std::uint8_t, 32>& private_bytes);

} // namespace tolmar
