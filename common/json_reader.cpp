#include "common/json_reader.h"

#include <nlohmann/json.hpp>

namespace tolmar::json_detail {
namespace {

class SkipSink final : public ValueSink {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool negative_integer(std::int64_t) override { return true; }
    bool unsigned_integer(std::uint64_t) override { return true; }
    bool string(std::string&) override { return true; }
    bool other_number() override { return true; }
    bool skips() const override { return true; }
};

// Drives the sinks from nlohmann's SAX events. The parser itself enforces standard JSON (no comments, no
// trailing commas, valid UTF-8 and escapes, no leading zeros) and, in strict mode, that only white space
// follows the value. Everything inside a skipped value is only counted, however deep it nests.
class Handler {
public:
    using json = nlohmann::json;

    explicit Handler(ValueSink& root) : root_(&root) {}

    bool null() {
        return scalar([](ValueSink& s) { return s.null(); });
    }
    bool boolean(bool value) {
        return scalar([value](ValueSink& s) { return s.boolean(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar([value](ValueSink& s) { return s.negative_integer(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar([value](ValueSink& s) { return s.unsigned_integer(value); });
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return scalar([](ValueSink& s) { return s.other_number(); });
    }
    bool string(json::string_t& value) {
        return scalar([&value](ValueSink& s) { return s.string(value); });
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool key(json::string_t& key) {
        if (skip_depth_ > 0) {
            return true;
        }
        pending_ = stack_.back().container->member(key);
        return pending_ != nullptr;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Open {
        std::unique_ptr<Container> container;
        bool is_array;
    };

    // The sink for the value that starts now.
    ValueSink* next_sink() {
        if (stack_.empty()) {
            return std::exchange(root_, nullptr);
        }
        if (stack_.back().is_array) {
            return stack_.back().container->element();
        }
        return std::exchange(pending_, nullptr);
    }

    template <typename Event> bool scalar(Event event) {
        if (skip_depth_ > 0) {
            return true;
        }
        ValueSink* sink = next_sink();
        return sink != nullptr && event(*sink);
    }

    bool open(bool is_array) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        ValueSink* sink = next_sink();
        if (sink == nullptr) {
            return false;
        }
        if (sink->skips()) {
            skip_depth_ = 1;
            return true;
        }
        auto container = is_array ? sink->start_array() : sink->start_object();
        if (!container) {
            return false;
        }
        stack_.push_back(Open{std::move(container), is_array});
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const bool ok = stack_.back().container->finish();
        stack_.pop_back();
        return ok;
    }

    ValueSink* root_;
    ValueSink* pending_ = nullptr;
    std::vector<Open> stack_;
    std::size_t skip_depth_ = 0;
};

} // namespace

ValueSink& skip_sink() {
    static SkipSink sink;
    return sink;
}

bool parse(std::string_view text, ValueSink& root) {
    // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything after one pass
    // unseen. A raw NUL is never valid JSON (inside a string it must be escaped), so refuse it outright.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    try {
        Handler handler(root);
        return nlohmann::json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (...) {
        // Only allocation failures can get here; they refuse the text like any other fault.
        return false;
    }
}

} // namespace tolmar::json_detail
