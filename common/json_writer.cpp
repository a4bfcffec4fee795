/*
 * Builds compact JSON text by appending to strings. append_json_string escapes one string in
 * place; json_string and json_array wrap it or join values that are already JSON. JsonObjectWriter
 * keeps one buffer that starts as "{", so key() can tell the first member from later ones by the
 * buffer's length. finish() closes the object and resets the buffer so the same writer can build
 * another.
 */
#include "common/json_writer.h"

namespace tolmar {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    // Reserves only the text plus its two quotes; escapes can still make the string grow past
    // this.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

std::string json_array(std::span<const std::string> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += values[i];
    }
    out += ']';
    return out;
}

void JsonObjectWriter::key(std::string_view name) {
    // A size above 1 means some member already follows the "{", so a comma is needed before this
    // key.
    if (out_.size() > 1) {
        out_ += ',';
    }
    append_json_string(out_, name);
    out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::unsigned_integer(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) {
    key(name);
    out_ += "null";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    // Appended unchecked: the caller must pass exactly one complete JSON value, or the finished
    // object is not valid JSON.
    out_ += json;
    return *this;
}

std::string JsonObjectWriter::finish() {
    out_ += '}';
    std::string done = std::move(out_);
    // Resetting after the move gives the next object a known "{" start instead of a moved-from
    // string.
    out_ = "{";
    return done;
}

} // namespace tolmar
