/*
 * Checks key_pair_from_private_bytes and generate_key_pair against a fixed X25519 vector, against
 * the clamping bits and against the shape of generated keys. Keys come back as base64 text, so the
 * helpers convert hex to 32 bytes, base64 text to bytes, and bytes to base64. All of them use
 * libsodium's original, padded variant so the comparisons match.
 */
#include "tunnel/key_pair.h"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace tolmar {
namespace {

// Reads exactly 64 hex digits, two per byte; std::stoi throws on a pair that is not hex.
std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

std::array<std::uint8_t, 32> decode(const std::string& text) {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0)
        << text;
    EXPECT_EQ(length, 32u) << text;
    return out;
}

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
    // For 32 bytes the original variant needs 44 characters plus the terminating NUL, 45 in all.
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    return sodium_bin2base64(text, sizeof text, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
}

TEST(KeyPair, matches_the_x25519_base_point_vector) {
    const auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto pair = key_pair_from_private_bytes(alice);
    EXPECT_EQ(pair.private_key, base64(alice));
    EXPECT_EQ(decode(pair.public_key), from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(KeyPair, the_clamping_bits_change_the_private_text_but_not_the_public_key) {
    auto clamped = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    clamped[0] &= 0xF8;
    // X25519 clamping: the low three bits of the first byte are cleared, and in the last byte the
    // top bit is cleared and the next one set.
    clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x7F) | 0x40);
    auto raw = clamped;
    // raw flips every bit that clamping touches, so only those bits differ from clamped.
    raw[0] |= 0x07;
    raw[31] = static_cast<std::uint8_t>(raw[31] ^ 0xC0); // highest bit set, second-highest cleared

    const auto a = key_pair_from_private_bytes(clamped);
    const auto b = key_pair_from_private_bytes(raw);
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_EQ(decode(b.private_key), raw); // encoded exactly as given, not clamped
    EXPECT_EQ(a.public_key, b.public_key);
}

TEST(KeyPair, generated_keys_are_padded_base64_of_unclamped_random_bytes) {
    bool low_bits_seen = false;
    bool high_bit_seen = false;
    std::string previous;
    for (int i = 0; i < 64; ++i) {
        const auto pair = generate_key_pair();
        for (const auto& text : {pair.private_key, pair.public_key}) {
            // 32 bytes are ten full groups of three plus two bytes, so the text is 44 characters
            // ending in exactly one '=', which the check on text[42] confirms.
            ASSERT_EQ(text.size(), 44u) << text;
            EXPECT_EQ(text.back(), '=') << text;
            EXPECT_NE(text[42], '=') << text;
        }
        const auto secret = decode(pair.private_key);
        EXPECT_EQ(key_pair_from_private_bytes(secret).public_key, pair.public_key);
        low_bits_seen = low_bits_seen || (secret[0] & 0x07) != 0;
        high_bit_seen = high_bit_seen || (secret[31] & 0x80) != 0;
        EXPECT_NE(pair.private_key, previous);
        previous = pair.private_key;
    }
    // With clamping applied to the stored key, neither could ever be seen; unclamped, missing both is
    // practically impossible in 64 draws.
    EXPECT_TRUE(low_bits_seen);
    EXPECT_TRUE(high_bit_seen);
}

} // namespace
} // namespace tolmar
