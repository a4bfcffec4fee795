/*
 * Tests saving, loading and deleting the account number through the CredentialStore interface,
 * mostly against FakeStore, an in-memory map keyed by target name whose calls can be made to fail
 * with a chosen code. The number is kept under one fixed target as a generic credential whose
 * secret is the text in UTF-16LE, and loading decodes it back to UTF-8 without checking it as an
 * account number. Store errors become secure-store AppErrors naming known Windows codes, and a
 * missing entry counts as success for load and delete. The last test uses the real platform store
 * under a target of its own.
 */
#include "base/credentials.h"

#include "common/text.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/support/utf16le.h"
#include "support/os_specific.h"

namespace tolmar {
namespace {

using Bytes = std::vector<unsigned char>;
using test::utf16le;

// An in-memory credential store that can be told to fail any call with a Windows error code.
class FakeStore final : public CredentialStore {
public:
    struct Item {
        std::string user_name;
        Bytes secret;
        std::string comment;
    };

    // Items by target name; tests seed entries directly to act as entries written before.
    std::map<std::string, Item> items;
    // When set, the matching method fails with this code before touching items, so a failing call
    // leaves the stored entry as it was.
    std::optional<std::uint32_t> read_error, write_error, remove_error;
    // Counts every read, write and remove, letting a test prove the store was never called.
    int calls = 0;

    tl::expected<SecretBytes, CredentialStoreError> read(std::string_view target) override {
        ++calls;
        if (read_error) {
            return tl::unexpected(CredentialStoreError{*read_error});
        }
        const auto it = items.find(std::string(target));
        if (it == items.end()) {
            // An absent target reports not_found, the code load and delete treat as having no
            // entry.
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        return SecretBytes(it->second.secret);
    }
    tl::expected<void, CredentialStoreError> write(const GenericCredential& credential) override {
        ++calls;
        if (write_error) {
            return tl::unexpected(CredentialStoreError{*write_error});
        }
        // Writing an existing target replaces its item, which the test of saving a second number
        // relies on.
        items[credential.target_name] =
            Item{credential.user_name, Bytes(credential.secret.begin(), credential.secret.end()), credential.comment};
        return {};
    }
    tl::expected<void, CredentialStoreError> remove(std::string_view target) override {
        ++calls;
        if (remove_error) {
            return tl::unexpected(CredentialStoreError{*remove_error});
        }
        // Removing an absent target also reports not_found, as the platform store does in the last
        // test.
        if (items.erase(std::string(target)) == 0) {
            return tl::unexpected(CredentialStoreError{credential_error::not_found});
        }
        return {};
    }
};

constexpr const char* target = "account-number.app.tolmarvpn.desktop";

// The loaded number of a load that must have succeeded.
std::optional<std::string> loaded(const Result<std::optional<std::string>>& result) {
    // Records a failure instead of stopping, then returns nullopt so the caller's comparison still
    // runs.
    EXPECT_TRUE(result) << result.error().to_message();
    return result ? *result : std::nullopt;
}

TEST(Credentials, save_writes_one_generic_credential_with_a_utf16le_secret) {
    FakeStore store;
    ASSERT_TRUE(save_account_number("4539578763621486", store));
    ASSERT_EQ(store.items.size(), 1u);
    const auto& item = store.items.at(target);
    EXPECT_EQ(item.user_name, "account-number");
    EXPECT_EQ(item.secret, utf16le(u"4539578763621486"));
    // Sixteen digits take two bytes each in UTF-16LE, with no terminator added.
    EXPECT_EQ(item.secret.size(), 32u);
    EXPECT_LE(item.comment.size(), 256u);
    EXPECT_EQ(loaded(load_account_number(store)), std::optional<std::string>("4539578763621486"));
}

TEST(Credentials, missing_entry_loads_as_none_and_deletes_fine) {
    FakeStore store;
    // An absent entry loads as an empty optional rather than an error, and deleting an absent
    // entry succeeds, also when repeated.
    EXPECT_EQ(loaded(load_account_number(store)), std::optional<std::string>());
    EXPECT_TRUE(delete_account_number(store));
    EXPECT_TRUE(delete_account_number(store));
    ASSERT_TRUE(save_account_number("1", store));
    EXPECT_TRUE(delete_account_number(store));
    EXPECT_TRUE(store.items.empty());
    EXPECT_TRUE(delete_account_number(store));
}

TEST(Credentials, saving_replaces_the_stored_number) {
    FakeStore store;
    ASSERT_TRUE(save_account_number("4539578763621486", store));
    ASSERT_TRUE(save_account_number("1234567812345670", store));
    EXPECT_EQ(loaded(load_account_number(store)), std::optional<std::string>("1234567812345670"));
}

TEST(Credentials, entries_of_earlier_installs_load_unchanged) {
    // Stored text comes back as is, whether short, empty, non-ASCII or padded, so loading neither
    // normalizes nor validates the number.
    const std::u16string cases[] = {u"12345", u"", u"caf\u00e9 \U0001F600", u" 4539-5787 "};
    for (const auto& text : cases) {
        FakeStore store;
        store.items[target] = {"account-number", utf16le(text), ""};
        const auto loaded = load_account_number(store);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(*loaded);
        EXPECT_EQ(utf8_to_utf16(**loaded), text);
    }
}

TEST(Credentials, undecodable_secret_is_a_failure_and_stays_stored) {
    const Bytes cases[] = {
        {'1', 0, '2'},            // odd length
        {0x00, 0xD8},             // lone high surrogate
        {0x00, 0xDC, '1', 0},     // lone low surrogate
        {0x3D, 0xD8, 0x3D, 0xD8}, // two high surrogates
    };
    // Each secret that is not valid UTF-16LE fails with the same message, and the entry is left in
    // the store.
    for (const auto& secret : cases) {
        FakeStore store;
        store.items[target] = {"account-number", secret, ""};
        const auto loaded = load_account_number(store);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().to_message(), "secure storage error: Data is not UTF-8 encoded");
        EXPECT_EQ(store.items.count(target), 1u);
    }
}

TEST(Credentials, store_errors_become_secure_store_errors) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // Three codes are shown by name, and 1312 also gets a different leading phrase; any other code
    // is shown as a number.
    const Case cases[] = {
        {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {5, "Platform secure storage failure: Windows error code 5"},
        {1359, "Platform secure storage failure: Windows error code 1359"},
    };
    for (const auto& c : cases) {
        const std::string expected = std::string("secure storage error: ") + c.text;
        FakeStore store;
        store.items[target] = {"account-number", utf16le(u"4539578763621486"), ""};
        // Every store call fails with the same code, so load, save and delete must each report the
        // same message.
        store.read_error = store.write_error = store.remove_error = c.code;

        const auto loaded = load_account_number(store);
        ASSERT_FALSE(loaded) << c.code;
        EXPECT_EQ(loaded.error().kind(), AppError::Kind::SecureStore);
        EXPECT_EQ(loaded.error().to_message(), expected);
        const auto saved = save_account_number("1234567812345670", store);
        ASSERT_FALSE(saved) << c.code;
        EXPECT_EQ(saved.error().to_message(), expected);
        const auto deleted = delete_account_number(store);
        ASSERT_FALSE(deleted) << c.code;
        EXPECT_EQ(deleted.error().to_message(), expected);
        // The failed save and delete left the stored secret untouched.
        EXPECT_EQ(store.items.at(target).secret, utf16le(u"4539578763621486"));
    }
}

// Not-found is only accepted from load and delete; from a write it is an ordinary failure, shown
// by its number like any unnamed code.
TEST(Credentials, not_found_from_a_write_is_a_failure) {
    FakeStore store;
    store.write_error = credential_error::not_found;
    const auto saved = save_account_number("1", store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_message(),
              "secure storage error: Platform secure storage failure: Windows error code 1168");
}

// The size is measured in UTF-16 units after conversion and checked before any store call, so a
// refused save leaves store.calls at zero.
TEST(Credentials, secrets_over_2560_bytes_are_refused_before_the_store_is_called) {
    const std::string limit_text =
        "secure storage error: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    std::string emoji_640;
    for (int i = 0; i < 640; ++i) {
        emoji_640 += "\xF0\x9F\x98\x80"; // two UTF-16 units each
    }
    struct Case {
        std::string text;
        bool accepted;
    };
    // 1280 ASCII digits give 2560 bytes and pass, while 1281 give 2562 and fail. 640 four-byte
    // UTF-8 characters give 1280 units and pass. 1279 digits plus a two-byte letter also give 1280
    // units and pass.
    const Case cases[] = {
        {std::string(1280, '7'), true},
        {std::string(1281, '7'), false},
        {emoji_640, true},
        {emoji_640 + "7", false},
        {std::string(1279, '7') + "\xC3\xA9", true}, // one unit for a two-byte UTF-8 letter
    };
    for (const auto& c : cases) {
        FakeStore store;
        const auto saved = save_account_number(c.text, store);
        EXPECT_EQ(saved.has_value(), c.accepted) << c.text.size();
        if (c.accepted) {
            // Accepted texts of any length round-trip through the store unchanged.
            EXPECT_EQ(loaded(load_account_number(store)), std::optional<std::string>(c.text));
        } else {
            EXPECT_EQ(saved.error().to_message(), limit_text);
            EXPECT_EQ(store.calls, 0);
        }
    }
}

// The real store of this OS, with a target name of its own so it never touches a real entry.
TEST(Credentials, platform_store_round_trip) {
    // Skips with the returned reason when this OS has no usable credential store for the test.
    if (const auto missing = test::platform_credential_store_missing()) {
        GTEST_SKIP() << *missing;
    }
    CredentialStore& store = platform_credential_store();
    // The process id keeps runs that overlap from sharing one entry.
    const std::string name = "tolmar-test-" + std::to_string(getpid()) + ".app.tolmarvpn.desktop";
    const Bytes first = utf16le(u"4539578763621486");
    const Bytes second = utf16le(u"12");

    ASSERT_TRUE(store.write(GenericCredential{name, "account-number", first, "test entry"}));
    auto read = store.read(name);
    ASSERT_TRUE(read) << read.error().code;
    EXPECT_EQ(Bytes(read->bytes().begin(), read->bytes().end()), first);

    // A second write to the same target replaces the first secret, including with a shorter one.
    ASSERT_TRUE(store.write(GenericCredential{name, "account-number", second, "test entry"}));
    read = store.read(name);
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->bytes().begin(), read->bytes().end()), second);

    EXPECT_TRUE(store.remove(name));
    // After removal, both read and remove report not_found.
    EXPECT_EQ(store.read(name).error().code, credential_error::not_found);
    EXPECT_EQ(store.remove(name).error().code, credential_error::not_found);
}

} // namespace
} // namespace tolmar
