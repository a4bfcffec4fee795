/*
 * One function, utf8_sequence, decodes UTF-8. It checks a single sequence and returns either its
 * length or, as a negative count, how many bytes to skip. Validation, lossy repair, Unicode
 * trimming and UTF-8 to UTF-16 conversion all step through their text with it, and append_utf8
 * encodes in the other direction. The other helpers work on bytes: decimal parsing with an
 * overflow check, percent decoding, quoting for a Windows command line, and a linear lookup of
 * HTTP reason phrases.
 */
#include "common/text.h"

#include <array>
#include <cstdint>

namespace tolmar {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or the length of its maximal invalid subpart as a
// negative number (at least 1).
int utf8_sequence(std::string_view s, std::size_t i, char32_t* out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    int need;
    char32_t cp;
    // lo and hi bound only the first continuation byte. The lead cases below narrow them to
    // exclude overlong forms, surrogates and values above 0x10FFFF, and the loop resets them to
    // 80..BF once that byte has passed.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // Continuation bytes, the leads C0 and C1, and F5..FF cannot start a sequence, so each is
        // a one-byte invalid subpart.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // Running off the end, or meeting a byte outside the range, returns -k: the lead plus the
        // k-1 bytes accepted so far. For "\xE2\x82z" the 'z' fails at k=2, so two bytes are
        // skipped and 'z' is decoded next.
        if (i + k >= s.size()) {
            return -k;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) {
            return -k;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    *out = cp;
    return need + 1;
}

// Its only caller passes values no higher than 0x10FFFF, so at most four bytes are needed.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_ascii_space(char c) {
    // '\t' through '\r' are bytes 9..13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const int n = utf8_sequence(bytes, i, &cp);
        if (n < 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const int n = utf8_sequence(bytes, i, &cp);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // One U+FFFD stands for the whole invalid subpart. The -n bytes are skipped so that
            // the next byte is tried as a fresh lead.
            out += "\xEF\xBF\xBD";
            i += -n;
        }
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: decode forward.
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        const int n = utf8_sequence(text, start, &cp);
        if (n < 0 || !is_unicode_space(cp)) {
            break;
        }
        start += n;
    }
    text.remove_prefix(start);
    // Trailing: step back over continuation bytes to each sequence's start.
    while (!text.empty()) {
        std::size_t begin = text.size() - 1;
        // Steps back over at most three continuation bytes, the most a four-byte sequence has, and
        // never before the first byte.
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4) {
            --begin;
        }
        char32_t cp;
        const int n = utf8_sequence(text, begin, &cp);
        // The last sequence must end exactly at the end of the text. An invalid or stray tail
        // stops the trimming and is kept.
        if (n < 0 || begin + n != text.size() || !is_unicode_space(cp)) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const int n = utf8_sequence(text, i, &cp);
        if (n < 0) {
            return std::nullopt;
        }
        i += n;
        // Code points above U+FFFF become a surrogate pair. For U+1F600, 0xF600 >> 10 = 0x3D gives
        // 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate must be followed at once by a low one. The pair is consumed together,
        // which is why i is advanced one extra step.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::optional<unsigned long long> parse_u64(std::string_view text, bool allow_plus) {
    // The '+' is removed before the empty check, so a lone "+" still gives none.
    if (allow_plus && !text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying. With value 1844674407370955161, a digit 5 still fits
        // and gives 2^64-1. A digit 6 does not, since (2^64-1-6)/10 rounds down to
        // 1844674407370955160.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

namespace {

struct Phrase {
    int code;
    const char* text;
};

// The array length must match the number of entries. status_text scans the array linearly, so the
// order of the codes only helps the reader.
constexpr std::array<Phrase, 62> reason_phrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

} // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs '%' plus two more characters. The second is looked at only when the
        // first is hex. For "%4" at the end, or for "%zz", the '%' is copied alone and the
        // following bytes are handled on later passes.
        int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips both digits. Output is never rescanned, so "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string quote_command_line_argument(std::string_view arg) {
    // An empty argument is quoted so that it still counts as one argument. An argument that needs
    // no quotes keeps any trailing backslashes single.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character. Before a quote they are doubled,
        // plus one more to escape the quote. Before anything else they stay as they are.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes come just before the closing quote, so they are doubled to keep that
    // quote from being escaped.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string status_text(int code) {
    for (const auto& phrase : reason_phrases) {
        if (phrase.code == code) {
            // Gives, for example, "201 Created"; a code missing from the table falls through to
            // the unknown text after the loop.
            return std::to_string(code) + " " + phrase.text;
        }
    }
    return std::to_string(code) + " <unknown status code>";
}

} // namespace tolmar
