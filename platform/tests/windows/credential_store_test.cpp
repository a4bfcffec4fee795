// The credential store against the Windows credential set itself: the credential's fields as the store holds
// them, secrets up to the 2560-byte blob limit, bytes that are no UTF-16 text, a missing entry.
#include "platform/credential_store.h"

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include "platform/tests/support/utf16le.h"

namespace tolmar {
namespace {

using Bytes = std::vector<unsigned char>;
using test::utf16le;

// A target name of this test process's own, so that no real entry is ever touched; removed at the end.
class TestTarget {
public:
    // The name joins the process id and `what`. For example, process 4242 with "fields" gives
    // tolmar-test-4242-fields.app.tolmarvpn.desktop, so concurrent test programs and separate
    // tests use separate entries.
    explicit TestTarget(const std::string& what)
        : name_("tolmar-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what + ".app.tolmarvpn.desktop") {}
    TestTarget(const TestTarget&) = delete;
    TestTarget& operator=(const TestTarget&) = delete;
    // The result is dropped because a test may already have removed the entry itself.
    ~TestTarget() { (void)platform_credential_store().remove(name_); }
    const std::string& name() const { return name_; }
    // This widens byte by byte, which gives the right UTF-16 name only while the name is ASCII.
    // The Unicode test appends its non-ASCII part separately.
    std::wstring wide() const { return std::wstring(name_.begin(), name_.end()); }

private:
    std::string name_;
};

// Lets a unique_ptr hand the record that CredReadW allocated back to CredFree.
struct CredentialFree {
    void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};

// A failed read is recorded as a test failure with its code and yields empty bytes. The caller's
// comparison then fails too, instead of dereferencing an error.
Bytes read_bytes(const std::string& target) {
    auto read = platform_credential_store().read(target);
    EXPECT_TRUE(read) << target << ": " << (read ? 0 : read.error().code);
    return read ? Bytes(read->bytes().begin(), read->bytes().end()) : Bytes();
}

TEST(CredentialStoreWindows, a_write_stores_one_generic_enterprise_credential_with_the_blob_as_given) {
    TestTarget target("fields");
    // Sixteen ASCII characters as UTF-16LE take 2 bytes each, so the blob must be 32 bytes, as
    // checked below.
    const Bytes secret = utf16le(u"4539578763621486");
    ASSERT_TRUE(platform_credential_store().write(
        GenericCredential{target.name(), "account-number", secret, "TolmarVPN account number"}));

    CREDENTIALW* raw = nullptr;
    // Reads the entry straight through the Windows API, bypassing the store, to see exactly which
    // fields the store set.
    ASSERT_TRUE(::CredReadW(target.wide().c_str(), CRED_TYPE_GENERIC, 0, &raw)) << ::GetLastError();
    const std::unique_ptr<CREDENTIALW, CredentialFree> stored(raw);
    EXPECT_EQ(stored->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(stored->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(stored->Flags, 0u);
    EXPECT_EQ(stored->AttributeCount, 0u);
    // No alias was given, so either a null or an empty alias is accepted.
    EXPECT_TRUE(stored->TargetAlias == nullptr || *stored->TargetAlias == L'\0');
    EXPECT_EQ(std::wstring(stored->TargetName), target.wide());
    EXPECT_EQ(std::wstring(stored->UserName), L"account-number");
    EXPECT_EQ(std::wstring(stored->Comment), L"TolmarVPN account number");
    ASSERT_EQ(stored->CredentialBlobSize, 32u);
    EXPECT_EQ(Bytes(stored->CredentialBlob, stored->CredentialBlob + stored->CredentialBlobSize), secret);
}

TEST(CredentialStoreWindows, an_entry_written_by_an_earlier_install_reads_back_unchanged) {
    TestTarget target("earlier");
    Bytes secret = utf16le(u"12345");
    std::wstring user = L"account-number";
    std::wstring name = target.wide();
    // Written with CredWriteW alone, with no comment, this is an entry the store did not make. The
    // store must still return its blob unchanged.
    CREDENTIALW record{};
    record.Type = CRED_TYPE_GENERIC;
    record.TargetName = name.data();
    record.UserName = user.data();
    record.CredentialBlobSize = static_cast<DWORD>(secret.size());
    record.CredentialBlob = secret.data();
    record.Persist = CRED_PERSIST_ENTERPRISE;
    ASSERT_TRUE(::CredWriteW(&record, 0)) << ::GetLastError();
    EXPECT_EQ(read_bytes(target.name()), secret);
}

TEST(CredentialStoreWindows, secrets_of_every_size_up_to_the_limit_and_any_bytes_round_trip) {
    TestTarget target("sizes");
    // 0xD800 is a high surrogate with no low one after it, so these bytes are no valid UTF-16
    // text. The store must keep them anyway.
    const std::u16string lone_surrogate{u'1', static_cast<char16_t>(0xD800), u'2'};
    struct Case {
        const char* name;
        Bytes secret;
    };
    // Every case writes to the same target, so each write replaces the last one and the read must
    // show the newest bytes.
    const Case cases[] = {
        {"empty", {}},
        {"one digit", utf16le(u"7")},
        {"1280 code units: 2560 bytes", Bytes(2560, 0x31)},
        {"odd number of bytes", Bytes{0x31, 0x00, 0x32}},
        {"unpaired surrogate", utf16le(lone_surrogate)},
        {"zeros and high bytes", Bytes{0x00, 0x00, 0xFF, 0xFE, 0x80, 0x00}},
    };
    // The 2560-byte case is the largest blob written here; an odd byte count cannot be whole
    // UTF-16 code units.
    for (const auto& c : cases) {
        auto written =
            platform_credential_store().write(GenericCredential{target.name(), "account-number", c.secret, ""});
        ASSERT_TRUE(written) << c.name << ": " << written.error().code;
        EXPECT_EQ(read_bytes(target.name()), c.secret) << c.name;
    }
}

TEST(CredentialStoreWindows, a_missing_entry_reads_and_removes_as_not_found) {
    TestTarget target("missing");
    auto read = platform_credential_store().read(target.name());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, credential_error::not_found);

    ASSERT_TRUE(platform_credential_store().write(GenericCredential{target.name(), "u", utf16le(u"1"), ""}));
    EXPECT_TRUE(platform_credential_store().remove(target.name()));
    // After one successful removal, each later removal must report not_found. Doing it twice shows
    // that the repeated miss behaves like the first.
    for (int round = 0; round < 2; ++round) {
        auto removed = platform_credential_store().remove(target.name());
        ASSERT_FALSE(removed) << round;
        EXPECT_EQ(removed.error().code, credential_error::not_found) << round;
    }
    EXPECT_EQ(platform_credential_store().read(target.name()).error().code, credential_error::not_found);
}

TEST(CredentialStoreWindows, a_refused_write_leaves_the_stored_entry_as_it_was) {
    TestTarget target("refused");
    const Bytes kept = utf16le(u"4539578763621486");
    ASSERT_TRUE(platform_credential_store().write(GenericCredential{target.name(), "account-number", kept, ""}));
    // Names the store cannot hold (not UTF-8, or cut short by a NUL) are refused before the store is called.
    const Bytes other = utf16le(u"1");
    // The second name is three bytes with a NUL in the middle. The length argument keeps all
    // three, where a C string would stop at "a".
    for (const std::string& user : {std::string("bad\xff"), std::string("a\0b", 3)}) {
        auto written = platform_credential_store().write(GenericCredential{target.name(), user, other, ""});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, credential_error::invalid_parameter);
    }
    // The refused writes must not have touched the secret stored before them.
    EXPECT_EQ(read_bytes(target.name()), kept);
}

TEST(CredentialStoreWindows, names_beyond_ascii_are_stored_as_utf16) {
    TestTarget target("unicode");
    const std::string name = target.name() + ".J\xc3\xbcrgen";
    // The three-byte UTF-8 user name must read back as the single UTF-16 code unit checked below.
    ASSERT_TRUE(platform_credential_store().write(GenericCredential{name, "\xe6\x97\xa5", utf16le(u"9"), ""}));
    CREDENTIALW* raw = nullptr;
    // The wide name is built separately because wide() only widens bytes and would garble the
    // non-ASCII suffix.
    const std::wstring wide = target.wide() + L".J\u00fcrgen";
    ASSERT_TRUE(::CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &raw)) << ::GetLastError();
    const std::unique_ptr<CREDENTIALW, CredentialFree> stored(raw);
    EXPECT_EQ(std::wstring(stored->UserName), L"\u65e5");
    // This name differs from target.name(), so TestTarget's destructor would not remove it; the
    // test removes it itself.
    EXPECT_TRUE(platform_credential_store().remove(name));
}

TEST(SecureZero, overwrites_every_byte) {
    // No byte starts as zero, so a byte the call skipped would still show 0xAB.
    Bytes bytes(100, 0xAB);
    secure_zero(bytes);
    EXPECT_EQ(bytes, Bytes(100, 0));
}

} // namespace
} // namespace tolmar
