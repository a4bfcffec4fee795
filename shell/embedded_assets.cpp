/*
 * Holds the embedded files as Brotli streams and serves them by request path. Table lookups
 * compare exact paths in a linear scan, and each get or serve decompresses the body again.
 * serve_asset tries a fixed list of candidate paths and returns the first that exists. For an HTML
 * page it extends the content security policy's script-src with the table's global script hashes
 * plus those listed for that page.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <memory>

namespace tolmar::shell {

// Comparison is exact and case-sensitive; when two assets share a path, the first wins.
const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
    for (const auto& asset : assets_) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

// Gives nullopt both for an unknown path and for a stream that fails to decode.
std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
    const auto* asset = find(path);
    if (asset == nullptr) {
        return std::nullopt;
    }
    return brotli_decompress(asset->brotli);
}

std::vector<std::string_view> EmbeddedAssetTable::paths() const {
    std::vector<std::string_view> paths;
    for (const auto& asset : assets_) {
        paths.push_back(asset.path);
    }
    return paths;
}

// Global hashes come first, followed by those of every entry naming this page, so several entries
// for one page all contribute.
std::vector<std::string_view> EmbeddedAssetTable::script_hashes(std::string_view page) const {
    std::vector<std::string_view> hashes(global_hashes_.begin(), global_hashes_.end());
    for (const auto& entry : page_hashes_) {
        if (entry.page == page) {
            hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
        }
    }
    return hashes;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
    // The deleter frees the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        // Success with input left over counts as failure, so trailing bytes after the stream
        // reject the asset.
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
        }
        // The buffer was drained just above, so the loop can simply go on; NEEDS_MORE_INPUT ends
        // here because the whole stream was already supplied.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            continue;
        }
        return std::nullopt; // an error, or the stream ended early
    }
}

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// With policy "default-src 'self'" and hash 'sha256-x', this gives "default-src 'self'; script-src
// 'self' 'sha256-x'". default-src's sources are copied because a new script-src replaces the
// default-src fallback for scripts. With several script-src directives, the last one gets the
// hashes. Empty hashes return the policy unchanged.
std::string csp_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
    if (hashes.empty()) {
        return std::string(policy);
    }
    std::vector<std::string> directives;
    std::optional<std::size_t> script_src;
    std::optional<std::string> default_src_sources;
    while (!policy.empty()) {
        auto end = policy.find(';');
        auto directive = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
        if (directive.empty()) {
            continue;
        }
        auto name = directive.substr(0, directive.find(' '));
        if (name == "script-src") {
            script_src = directives.size();
        } else if (name == "default-src") {
            default_src_sources = std::string(trim(directive.substr(name.size())));
        }
        directives.emplace_back(directive);
    }
    std::string added;
    for (auto hash : hashes) {
        added += ' ';
        added += hash;
    }
    if (script_src) {
        directives[*script_src] += added;
    } else {
        std::string directive = "script-src";
        if (default_src_sources && !default_src_sources->empty()) {
            directive += ' ' + *default_src_sources;
        }
        directives.push_back(directive + added);
    }
    // Directives are rejoined with "; ", so the spacing of the input is not kept.
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive;
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
    std::string_view path = request_path;
    // One leading and one trailing slash are stripped, and an empty path becomes index.html.
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::string base = path.empty() ? std::string("index.html") : std::string(path);
    // For "/docs/" the candidates are "/docs", "/docs.html", "/docs/index.html", "/index.html", so
    // a path with no asset of its own is answered with the root page whenever that exists.
    const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        const auto* asset = table.find(candidate);
        if (asset == nullptr) {
            continue;
        }
        auto body = brotli_decompress(asset->brotli);
        // A decode failure ends the search at once rather than trying the next candidate.
        if (!body) {
            return std::nullopt;
        }
        ServedAsset served{candidate, std::string(asset->content_type), std::move(*body), std::nullopt};
        // Only HTML bodies carry a policy, built from the hashes of the candidate actually served;
        // other files leave it unset.
        if (candidate.ends_with(".html")) {
            auto hashes = table.script_hashes(candidate);
            served.content_security_policy = csp_with_script_hashes(policy, hashes);
        }
        return served;
    }
    return std::nullopt;
}

} // namespace tolmar::shell
