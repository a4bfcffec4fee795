/*
 * Tests the embedded asset table and serve_asset against the fixture table of four files: request
 * paths resolve to a stored file or fall back to /index.html, each file gets a content type, and
 * only the page gets a Content-Security-Policy extended with the script hashes. Those hashes are
 * checked to be the SHA-256 digests of the stored script bytes. Brotli decoding and
 * csp_with_script_hashes, which merges hashes into a policy's script-src, are also tested on their
 * own.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "shell/embedded_assets.h"

namespace tolmar {
const shell::EmbeddedAssetTable& fixture_page_assets();
}

namespace tolmar::shell {
namespace {

// The policy passed to serve_asset; the page's header is this text with a script-src directive
// added.
constexpr std::string_view policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

TEST(EmbeddedAssets, lookup_falls_back_to_the_page) {
    struct Case {
        std::string_view request;
        std::string_view served;
    };
    // The empty path and / give the page; a trailing slash is dropped; lookup is case-sensitive; a
    // doubled leading slash is not normalized; a directory or unknown file falls back to the page.
    constexpr std::array cases{
        Case{"/", "/index.html"},
        Case{"", "/index.html"},
        Case{"/index.html", "/index.html"},
        Case{"/index", "/index.html"},
        Case{"/assets/app.js", "/assets/app.js"},
        Case{"/assets/app.js/", "/assets/app.js"},
        Case{"/assets/APP.js", "/index.html"},
        Case{"/assets", "/index.html"},
        Case{"/no/such/file.png", "/index.html"},
        Case{"//assets/app.js", "/index.html"},
    };
    const auto& table = fixture_page_assets();
    for (const auto& c : cases) {
        auto served = serve_asset(table, c.request, policy);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
    }
}

TEST(EmbeddedAssets, content_types_and_policy) {
    const auto& table = fixture_page_assets();
    auto page = serve_asset(table, "/", policy);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    ASSERT_TRUE(page->content_security_policy);
    // Only the page carries a policy, made of the given policy, then "; script-src 'self' " and
    // the one hash; the script itself is served without one.
    auto hashes = table.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(*page->content_security_policy, std::string(policy) + "; script-src 'self' " + std::string(hashes[0]));

    auto script = serve_asset(table, "/assets/app.js", policy);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(script->content_security_policy);
    EXPECT_EQ(serve_asset(table, "/assets/style.css", policy)->content_type, "text/css");
    EXPECT_EQ(serve_asset(table, "/assets/notes.txt", policy)->body, "fixture text\n");
}

TEST(EmbeddedAssets, script_hash_is_the_digest_of_the_served_script) {
    ASSERT_GE(sodium_init(), 0);
    const auto& table = fixture_page_assets();
    auto script = table.get("/assets/app.js");
    ASSERT_TRUE(script);
    // Hashes the bytes that get returns for the script, which must match what script_hashes
    // reports for the page.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script->data()), script->size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    auto hashes = table.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    // 32 digest bytes give 44 base64 characters with padding, and with the 8 characters of
    // 'sha256- and the closing quote that makes 53.
    EXPECT_EQ(hashes[0], "'sha256-" + std::string(base64) + "'");
    EXPECT_EQ(hashes[0].size(), 53u);
    // A path that is not in the table still gets the same list.
    EXPECT_EQ(table.script_hashes("/other.html"), hashes); // the global list applies to every page
}

TEST(EmbeddedAssets, table_lists_every_file_and_misses_exactly) {
    const auto& table = fixture_page_assets();
    auto paths = table.paths();
    EXPECT_EQ(paths.size(), 4u);
    // get matches paths exactly: no extension is added and a missing leading slash is not
    // supplied.
    EXPECT_FALSE(table.get("/assets/app"));
    EXPECT_FALSE(table.get("assets/app.js"));
    EXPECT_TRUE(table.get("/index.html"));
}

TEST(EmbeddedAssets, broken_streams_do_not_decode) {
    const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34};
    // Garbage fails to decode, a stored stream decodes, and the same stream one byte short fails,
    // so decoding needs a complete stream.
    EXPECT_FALSE(brotli_decompress(garbage));
    const auto* asset = fixture_page_assets().find("/assets/notes.txt");
    ASSERT_NE(asset, nullptr);
    EXPECT_TRUE(brotli_decompress(asset->brotli));
    EXPECT_FALSE(brotli_decompress(asset->brotli.first(asset->brotli.size() - 1))); // truncated
}

TEST(ContentSecurityPolicy, hashes_join_script_src) {
    struct Case {
        std::string_view policy;
        std::string_view expected;
    };
    constexpr std::string_view hash = "'sha256-x'";
    // Without a script-src, one is added that copies 'self' only when default-src has it; an
    // existing script-src gets the hash appended; a trailing semicolon is not doubled.
    constexpr std::array cases{
        Case{"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-x'"},
        Case{"default-src 'self'; script-src 'none'", "default-src 'self'; script-src 'none' 'sha256-x'"},
        Case{"img-src data:", "img-src data:; script-src 'sha256-x'"},
        Case{"default-src 'self';", "default-src 'self'; script-src 'self' 'sha256-x'"},
    };
    const std::string_view hashes[] = {hash};
    for (const auto& c : cases) {
        EXPECT_EQ(csp_with_script_hashes(c.policy, hashes), c.expected) << c.policy;
    }
    // With no hashes the policy comes back unchanged, and no script-src is added.
    EXPECT_EQ(csp_with_script_hashes("default-src 'self'", {}), "default-src 'self'");
}

} // namespace
} // namespace tolmar::shell
