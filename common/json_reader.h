// Strict JSON record reading.
//
// A record declares its fields once, in declaration order, in a table of (key, member, presence). The reader
// takes the record either as a JSON object (members in any order) or as a JSON array of its field values in
// declaration order; both forms come from the same table. It refuses, as a whole:
//   - anything that is not one standard JSON value followed only by JSON white space (blank, \t, \n, \r);
//   - a known key given twice (an unknown key may repeat; unknown members are skipped however deep they nest);
//   - a required field whose key is missing; an array with fewer values than the last required field needs,
//     or with more values than the record has fields;
//   - a value of the wrong JSON type (nothing is converted: "1" is no integer, "true" no boolean);
//   - `null`, except for a std::optional member, where it means absent;
//   - an integer with a fraction or an exponent (also a whole one), a negative zero, a leading zero, or a
//     value outside the member's type.
// A field that is not required keeps the value the record is built with when its key is missing (or when
// an array ends before it).
//
// Member types: std::string (a JSON string), bool, std::int32_t, std::int64_t, std::uint64_t, std::optional<T>
// and std::vector<T> of those, and any record type R with a `static const JsonFields<R>& json_fields()`.
//
// A leading UTF-8 byte-order mark is skipped; a caller that must refuse one checks for it before reading.
//
// A refused text gives only "no record"; why it was refused is never reported, so no reader wording can leak
// into an error shown to anyone. Reading never throws.
//
// Example:
//   struct Command {
//       std::string action;
//       std::uint64_t nonce = 0;
//       bool force = false;                 // not required: false when missing
//       std::optional<std::string> note;    // not required, null allowed: absent
//
//       static const JsonFields<Command>& json_fields() {
//           static const JsonFields<Command> fields{
//               json_field("action", &Command::action),
//               json_field("nonce", &Command::nonce),
//               json_field("force", &Command::force, JsonPresence::defaulted),
//               json_field("note", &Command::note, JsonPresence::defaulted),
//           };
//           return fields;
//       }
//   };
//   // {"nonce":7,"action":"up"} and ["up",7] both read; ["up"] and {"action":"up","action":"up"} do not.
//   std::optional<Command> command = read_json<Command>(bytes);
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolmar {

enum class JsonPresence {
    required,  // the key must be present (and, in the array form, the value)
    defaulted, // may be missing; the member then keeps its initial value
};

namespace json_detail {

class Container;

// Receives the events of exactly one JSON value. Every event a sink does not override refuses the text.
class ValueSink {
public:
    virtual ~ValueSink() = default;
    virtual bool null() { return false; }
    virtual bool boolean(bool) { return false; }
    // A JSON integer written with a minus sign ("-0" arrives here as 0).
    virtual bool negative_integer(std::int64_t) { return false; }
    // A JSON integer without a minus sign, within 0..2^64-1.
    virtual bool unsigned_integer(std::uint64_t) { return false; }
    // Text moved in: the sink may take it over.
    virtual bool string(std::string&) { return false; }
    // A fraction, an exponent, or an integer outside the 64-bit ranges.
    virtual bool other_number() { return false; }
    virtual std::unique_ptr<Container> start_object() { return nullptr; }
    virtual std::unique_ptr<Container> start_array() { return nullptr; }
    // True for the sink of an unknown member: its value is checked for well-formedness only.
    virtual bool skips() const { return false; }
};

// An open object or array.
class Container {
public:
    virtual ~Container() = default;
    // Objects: the sink for the value of the member `key`, or nullptr to refuse.
    virtual ValueSink* member(std::string& /*key*/) { return nullptr; }
    // Arrays: the sink for the next element, or nullptr to refuse.
    virtual ValueSink* element() { return nullptr; }
    // The closing bracket: false refuses (a required field missing, too few elements).
    virtual bool finish() { return true; }
};

// Parses `text` as one JSON value delivered to `root`. False when the text is refused for any reason.
bool parse(std::string_view text, ValueSink& root);

// The shared sink for values that are skipped.
ValueSink& skip_sink();

template <typename T> std::unique_ptr<ValueSink> make_sink(T& target);

} // namespace json_detail

template <typename Record> struct JsonField {
    std::string_view key;
    JsonPresence presence = JsonPresence::required;
    // Makes the sink that writes this field of a record.
    std::function<std::unique_ptr<json_detail::ValueSink>(Record&)> sink;
};

// One table line: the key, the member it fills, and whether it is required.
template <typename Record, typename Member>
JsonField<Record> json_field(std::string_view key, Member Record::*member,
                             JsonPresence presence = JsonPresence::required) {
    return JsonField<Record>{key, presence,
                             [member](Record& record) { return json_detail::make_sink(record.*member); }};
}

// The field table of a record, in declaration order (the order of the array form).
template <typename Record> class JsonFields {
public:
    JsonFields(std::initializer_list<JsonField<Record>> fields) : fields_(fields) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].presence == JsonPresence::required) {
                min_array_size_ = i + 1;
            }
        }
    }

    std::size_t size() const { return fields_.size(); }
    const JsonField<Record>& operator[](std::size_t i) const { return fields_[i]; }
    // The field with `key`, or size() when none has it.
    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key == key) {
                return i;
            }
        }
        return fields_.size();
    }
    // The shortest array form: up to and including the last required field.
    std::size_t min_array_size() const { return min_array_size_; }

private:
    std::vector<JsonField<Record>> fields_;
    std::size_t min_array_size_ = 0;
};

// Reads `text` (the whole input) as one value of type T: a record, or any member type listed above.
template <typename T> std::optional<T> read_json(std::string_view text) {
    T value{};
    const auto sink = json_detail::make_sink(value);
    if (!json_detail::parse(text, *sink)) {
        return std::nullopt;
    }
    return value;
}

namespace json_detail {

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
concept JsonRecord = requires {
    T::json_fields();
};

class TextSink final : public ValueSink {
public:
    explicit TextSink(std::string& out) : out_(out) {}
    bool string(std::string& value) override {
        out_ = std::move(value);
        return true;
    }

private:
    std::string& out_;
};

class BoolSink final : public ValueSink {
public:
    explicit BoolSink(bool& out) : out_(out) {}
    bool boolean(bool value) override {
        out_ = value;
        return true;
    }

private:
    bool& out_;
};

template <typename Int> class IntegerSink final : public ValueSink {
public:
    explicit IntegerSink(Int& out) : out_(out) {}
    bool unsigned_integer(std::uint64_t value) override {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return false;
        }
        out_ = static_cast<Int>(value);
        return true;
    }
    bool negative_integer(std::int64_t value) override {
        if constexpr (std::is_signed_v<Int>) {
            // 0 here is "-0".
            if (value == 0 || value < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                return false;
            }
            out_ = static_cast<Int>(value);
            return true;
        } else {
            return false;
        }
    }

private:
    Int& out_;
};

// null means absent; any other value goes to the inner type's sink.
template <typename T> class OptionalSink final : public ValueSink {
public:
    explicit OptionalSink(std::optional<T>& out) : out_(out) {}
    bool null() override {
        out_.reset();
        return true;
    }
    bool boolean(bool value) override { return inner().boolean(value); }
    bool negative_integer(std::int64_t value) override { return inner().negative_integer(value); }
    bool unsigned_integer(std::uint64_t value) override { return inner().unsigned_integer(value); }
    bool string(std::string& value) override { return inner().string(value); }
    bool other_number() override { return inner().other_number(); }
    std::unique_ptr<Container> start_object() override { return inner().start_object(); }
    std::unique_ptr<Container> start_array() override { return inner().start_array(); }

private:
    ValueSink& inner() {
        out_.emplace();
        inner_ = make_sink(*out_);
        return *inner_;
    }

    std::optional<T>& out_;
    std::unique_ptr<ValueSink> inner_;
};

template <typename T> class ListContainer final : public Container {
public:
    explicit ListContainer(std::vector<T>& out) : out_(out) {}
    ValueSink* element() override {
        // The previous element is complete by now, so growing the vector cannot strand a live sink.
        out_.emplace_back();
        current_ = make_sink(out_.back());
        return current_.get();
    }

private:
    std::vector<T>& out_;
    std::unique_ptr<ValueSink> current_;
};

template <typename T> class ListSink final : public ValueSink {
public:
    explicit ListSink(std::vector<T>& out) : out_(out) {}
    std::unique_ptr<Container> start_array() override {
        out_.clear();
        return std::make_unique<ListContainer<T>>(out_);
    }

private:
    std::vector<T>& out_;
};

template <typename Record> class RecordObject final : public Container {
public:
    RecordObject(Record& out, const JsonFields<Record>& fields)
        : out_(out), fields_(fields), seen_(fields.size(), false) {}
    ValueSink* member(std::string& key) override {
        const std::size_t i = fields_.find(key);
        if (i == fields_.size()) {
            return &skip_sink();
        }
        if (seen_[i]) {
            return nullptr;
        }
        seen_[i] = true;
        current_ = fields_[i].sink(out_);
        return current_.get();
    }
    bool finish() override {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen_[i] && fields_[i].presence == JsonPresence::required) {
                return false;
            }
        }
        return true;
    }

private:
    Record& out_;
    const JsonFields<Record>& fields_;
    std::vector<bool> seen_;
    std::unique_ptr<ValueSink> current_;
};

template <typename Record> class RecordArray final : public Container {
public:
    RecordArray(Record& out, const JsonFields<Record>& fields) : out_(out), fields_(fields) {}
    ValueSink* element() override {
        if (next_ >= fields_.size()) {
            return nullptr;
        }
        current_ = fields_[next_++].sink(out_);
        return current_.get();
    }
    bool finish() override { return next_ >= fields_.min_array_size(); }

private:
    Record& out_;
    const JsonFields<Record>& fields_;
    std::size_t next_ = 0;
    std::unique_ptr<ValueSink> current_;
};

template <typename Record> class RecordSink final : public ValueSink {
public:
    explicit RecordSink(Record& out) : out_(out) {}
    std::unique_ptr<Container> start_object() override {
        return std::make_unique<RecordObject<Record>>(out_, Record::json_fields());
    }
    std::unique_ptr<Container> start_array() override {
        return std::make_unique<RecordArray<Record>>(out_, Record::json_fields());
    }

private:
    Record& out_;
};

template <typename T> std::unique_ptr<ValueSink> make_sink(T& target) {
    if constexpr (std::is_same_v<T, std::string>) {
        return std::make_unique<TextSink>(target);
    } else if constexpr (std::is_same_v<T, bool>) {
        return std::make_unique<BoolSink>(target);
    } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                         std::is_same_v<T, std::uint64_t>) {
        return std::make_unique<IntegerSink<T>>(target);
    } else if constexpr (is_optional<T>::value) {
        return std::make_unique<OptionalSink<typename T::value_type>>(target);
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
        return std::make_unique<ListSink<typename T::value_type>>(target);
    } else if constexpr (JsonRecord<T>) {
        return std::make_unique<RecordSink<T>>(target);
    } else {
        static_assert(JsonRecord<T>, "unsupported member type for a JSON record field");
    }
}

} // namespace json_detail
} // namespace tolmar
