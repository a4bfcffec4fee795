#include "helper/command_files.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace tolmar {
namespace {

// The fields of a request, in the order of its array form.
struct CommandRecord {
    std::string action;
    std::uint64_t nonce = 0;

    static const JsonFields<CommandRecord>& json_fields() {
        static const JsonFields<CommandRecord> fields{
            json_field("action", &CommandRecord::action),
            json_field("nonce", &CommandRecord::nonce),
        };
        return fields;
    }
};

} // namespace

std::optional<HelperCommand> HelperCommand::deserialize(std::string_view bytes) {
    // The JSON parser would step over a byte-order mark; a request never starts with one.
    if (bytes.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    auto record = read_json<CommandRecord>(bytes);
    if (!record) {
        return std::nullopt;
    }
    return HelperCommand{std::move(record->action), record->nonce};
}

std::string HelperResult::to_json() const {
    JsonObjectWriter writer;
    writer.unsigned_integer("nonce", nonce).boolean("ok", ok);
    if (!ok) {
        writer.string("error", error.value_or(""));
    }
    return writer.finish();
}

} // namespace tolmar
