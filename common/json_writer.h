// Compact JSON writing: members in the order they are added, no blank or line break anywhere. Strings escape
// the quotation mark, the reverse solidus and the control characters below U+0020 (\b \t \n \f \r by name,
// the rest as \u00xx with lowercase hex digits); every other byte is written as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmar {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Joins already written JSON values into one array: `[a,b,c]`.
std::string json_array(std::span<const std::string> values);

class JsonObjectWriter {
public:
    JsonObjectWriter& string(std::string_view key, std::string_view value);
    JsonObjectWriter& boolean(std::string_view key, bool value);
    JsonObjectWriter& integer(std::string_view key, std::int64_t value);
    JsonObjectWriter& unsigned_integer(std::string_view key, std::uint64_t value);
    JsonObjectWriter& null(std::string_view key);
    // A member whose value is already JSON text (a nested object or array).
    JsonObjectWriter& raw(std::string_view key, std::string_view json);
    // The object's text; the writer is left empty.
    std::string finish();

private:
    void key(std::string_view name);

    std::string out_ = "{";
};

} // namespace tolmar
