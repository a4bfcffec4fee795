// EmbeddedAssetTable: the page's files compiled into the program, each one Brotli stream, with the content type
// of its extension and the script hashes the content security policy must allow. The table itself is constant
// data generated at build time by tools/embed-assets; lookups decompress on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolmar::shell {

struct EmbeddedAsset {
    std::string_view path; // "/assets/index-xyz.js": begins with "/", "/" separates
    std::string_view content_type;
    std::span<const std::uint8_t> brotli;
};

struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

class EmbeddedAssetTable {
public:
    constexpr EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> global_hashes,
                                 std::span<const PageScriptHashes> page_hashes)
        : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

    // The shell's set-up step when the application starts; the table needs none.
    void setup() const {}
    // The entry whose key is exactly `path`, or null.
    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed content of `path`, or none when it is no key (or its stream does not decode).
    std::optional<std::string> get(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    // The global hashes followed by the page's own.
    std::vector<std::string_view> script_hashes(std::string_view page) const;

private:
    std::span<const EmbeddedAsset> assets_;
    std::span<const std::string_view> global_hashes_;
    std::span<const PageScriptHashes> page_hashes_;
};

// Decompresses one whole Brotli stream; none when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// `policy` with `hashes` added to its script-src directive (one made from default-src when it has none).
std::string csp_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);

struct ServedAsset {
    std::string path; // the key that was served
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy; // set for pages (".html")
};

// Answers a request for `request_path` (the path part of the address): the path loses one trailing "/" and its
// leading "/"; empty means "index.html"; then "/" + path, "/" + path + ".html", "/" + path + "/index.html" and
// finally "/index.html" are looked up. None only when even "/index.html" is missing or does not decode.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                       std::string_view policy);

} // namespace tolmar::shell
