// embed-assets: build tool that turns files into C++ sources compiled into the program.
//
//   embed-assets page  OUT.cpp FUNCTION DIST [DEPFILE]
//                                                 every file under DIST, Brotli-compressed, as the
//                                                 EmbeddedAssetTable returned by tolmar::FUNCTION(); with DEPFILE,
//                                                 also writes there (Makefile syntax) every file and folder read,
//                                                 so the build runs the step again only when one of them changes
//   embed-assets bytes OUT.cpp NAME=FILE...       each FILE's bytes as std::span<const std::uint8_t> tolmar::NAME()
//   embed-assets rgba  OUT.cpp NAME=FILE.png      the PNG decoded to raw RGBA as shell::WindowIcon tolmar::NAME()
//
// OUT.cpp is rewritten only when its content changes, so an unchanged page does not rebuild the program.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool write_if_changed(const fs::path& path, const std::string& text) {
    if (auto old = read_file(path); old && *old == text) {
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string byte_array(std::string_view name, std::string_view bytes) {
    std::string out = "constexpr std::uint8_t " + std::string(name) + "[] = {";
    char number[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) {
            out += "\n   ";
        }
        std::snprintf(number, sizeof number, " %u,", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out += number;
    }
    if (bytes.empty()) {
        out += "0"; // a zero-length array is not C++; the span below uses the real size
    }
    out += "\n};\n";
    return out;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// The content security policy source of a script: 'sha256-<standard Base64 of the digest>'.
std::string script_hash(const std::string& script) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::string content_type(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},   {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},    {".png", "image/png"},
        {".svg", "image/svg+xml"},     {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"}, {".ico", "image/x-icon"},
        {".json", "application/json"}, {".txt", "text/plain"},  {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},    {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

const char* header = "// Generated by tools/embed-assets; do not edit.\n";

// A path as a Makefile-syntax dependency: blanks and '#' escaped, '$' doubled.
std::string make_escaped(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == ' ' || c == '#') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

// "OUT: INPUT..." with every folder (an added or removed file changes its time) and every file of the page.
bool write_depfile(const fs::path& depfile, const fs::path& out, const std::vector<fs::path>& inputs) {
    std::string text = make_escaped(out) + ":";
    for (const auto& input : inputs) {
        text += " \\\n  " + make_escaped(input);
    }
    text += "\n";
    return write_if_changed(depfile, text);
}

int embed_page(const fs::path& out, const std::string& function, const fs::path& dist,
               const std::optional<fs::path>& depfile) {
    std::error_code error;
    if (!fs::is_directory(dist, error)) {
        std::cerr << "embed-assets: " << dist << " is not a folder\n";
        return 1;
    }
    std::vector<fs::path> files;
    std::vector<fs::path> folders{dist};
    for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        } else if (it->is_directory()) {
            folders.push_back(it->path());
        }
    }
    if (error) {
        std::cerr << "embed-assets: cannot list " << dist << ": " << error.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());
    std::string arrays;
    std::string entries;
    std::vector<std::string> hashes;
    bool has_index = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto data = read_file(files[i]);
        if (!data) {
            std::cerr << "embed-assets: cannot read " << files[i] << "\n";
            return 1;
        }
        auto compressed = brotli(*data);
        if (!compressed) {
            std::cerr << "embed-assets: cannot compress " << files[i] << "\n";
            return 1;
        }
        std::string key = "/" + fs::relative(files[i], dist).generic_string();
        has_index = has_index || key == "/index.html";
        std::string type = content_type(files[i]);
        if (type == "text/javascript") {
            hashes.push_back(script_hash(*data));
        }
        std::string name = "asset_" + std::to_string(i);
        arrays += byte_array(name, *compressed);
        entries += "    {" + cpp_string(key) + ", " + cpp_string(type) + ", {" + name + ", " +
                   std::to_string(compressed->size()) + "}},\n";
    }
    if (!has_index) {
        std::cerr << "embed-assets: " << dist << " has no index.html\n";
        return 1;
    }
    std::string text = header;
    text += "#include <cstdint>\n#include <string_view>\n\n#include \"shell/embedded_assets.h\"\n\nnamespace tolmar {\n"
            "namespace {\n\n";
    text += arrays;
    text += "\nconstexpr shell::EmbeddedAsset assets[] = {\n" + entries + "};\n\n";
    text += "constexpr std::string_view global_script_hashes[] = {\n";
    for (const auto& hash : hashes) {
        text += "    " + cpp_string(hash) + ",\n";
    }
    if (hashes.empty()) {
        text += "    \"\",\n";
    }
    text += "};\n\n";
    text += "constexpr shell::PageScriptHashes page_script_hashes[] = {\n    {\"/index.html\", {}},\n};\n\n";
    text += "} // namespace\n\nconst shell::EmbeddedAssetTable& " + function + "() {\n";
    text += "    static constexpr shell::EmbeddedAssetTable table(assets, std::span<const "
            "std::string_view>(global_script_hashes, " +
            std::to_string(hashes.size()) + "), page_script_hashes);\n    return table;\n}\n\n} // namespace tolmar\n";
    if (!write_if_changed(out, text)) {
        std::cerr << "embed-assets: cannot write " << out << "\n";
        return 1;
    }
    if (depfile) {
        folders.insert(folders.end(), files.begin(), files.end());
        if (!write_depfile(*depfile, out, folders)) {
            std::cerr << "embed-assets: cannot write " << *depfile << "\n";
            return 1;
        }
    }
    return 0;
}

std::optional<std::pair<std::string, fs::path>> split_pair(const std::string& arg) {
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return std::nullopt;
    }
    return std::make_pair(arg.substr(0, eq), fs::path(arg.substr(eq + 1)));
}

int embed_bytes(const fs::path& out, const std::vector<std::string>& pairs) {
    std::string text = header;
    text += "#include <cstdint>\n#include <span>\n\nnamespace tolmar {\nnamespace {\n\n";
    std::string functions;
    for (const auto& arg : pairs) {
        auto pair = split_pair(arg);
        if (!pair) {
            std::cerr << "embed-assets: expected NAME=FILE, got " << arg << "\n";
            return 1;
        }
        auto data = read_file(pair->second);
        if (!data) {
            std::cerr << "embed-assets: cannot read " << pair->second << "\n";
            return 1;
        }
        text += byte_array(pair->first + "_data", *data);
        functions += "std::span<const std::uint8_t> " + pair->first + "() { return {" + pair->first + "_data, " +
                     std::to_string(data->size()) + "}; }\n";
    }
    text += "\n} // namespace\n\n" + functions + "\n} // namespace tolmar\n";
    return write_if_changed(out, text) ? 0 : 1;
}

int embed_rgba(const fs::path& out, const std::string& arg) {
    auto pair = split_pair(arg);
    if (!pair) {
        std::cerr << "embed-assets: expected NAME=FILE.png, got " << arg << "\n";
        return 1;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(pair->second.c_str(), &error);
    if (pixbuf == nullptr) {
        std::cerr << "embed-assets: cannot decode " << pair->second << ": " << (error ? error->message : "") << "\n";
        return 1;
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    int width = gdk_pixbuf_get_width(rgba);
    int height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string data;
    for (int row = 0; row < height; ++row) {
        data.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(row) * stride),
                    static_cast<std::size_t>(width) * 4);
    }
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    std::string text = header;
    text += "#include <cstdint>\n\n#include \"shell/app_context.h\"\n\nnamespace tolmar {\nnamespace {\n\n";
    text += byte_array(pair->first + "_data", data);
    text += "\n} // namespace\n\nshell::WindowIcon " + pair->first + "() { return {{" + pair->first + "_data, " +
            std::to_string(data.size()) + "}, " + std::to_string(width) + ", " + std::to_string(height) +
            "}; }\n\n} // namespace tolmar\n";
    return write_if_changed(out, text) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (sodium_init() < 0) {
        std::cerr << "embed-assets: libsodium cannot start\n";
        return 1;
    }
    if ((args.size() == 4 || args.size() == 5) && args[0] == "page") {
        return embed_page(args[1], args[2], args[3],
                          args.size() == 5 ? std::optional<fs::path>(args[4]) : std::nullopt);
    }
    if (args.size() >= 3 && args[0] == "bytes") {
        return embed_bytes(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() == 3 && args[0] == "rgba") {
        return embed_rgba(args[1], args[2]);
    }
    std::cerr << "usage: embed-assets page OUT.cpp FUNCTION DIST [DEPFILE] | bytes OUT.cpp NAME=FILE... | rgba OUT.cpp "
                 "NAME=FILE.png\n";
    return 2;
}
