/*
 * Tests read_json against two records. Sample covers every member type, a nested record, a record
 * list, and defaulted and optional fields; Command has two required fields. object_with builds a
 * valid Sample object from base_members plus extra members, so each case changes one thing. Tables
 * of texts with their expected outcome cover refusals, integer range and syntax, duplicate keys,
 * and deeply nested skipped values.
 */
#include "common/json_reader.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// name is required and flag defaulted, so the array form needs at least one value: ["y"] reads as
// an Inner with flag false.
struct Inner {
    std::string name;
    bool flag = false;

    static const JsonFields<Inner>& json_fields() {
        static const JsonFields<Inner> fields{
            json_field("name", &Inner::name),
            json_field("flag", &Inner::flag, JsonPresence::defaulted),
        };
        return fields;
    }
};

struct Sample {
    std::string text;
    bool on = false;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    Inner inner;
    std::vector<Inner> items;
    // Starts non-empty so a test can tell a missing key (initial value kept) from one read as an
    // empty list.
    std::vector<std::string> words{"untouched"};
    std::optional<std::string> note;

    // The first six fields are required, so min_array_size is 6 and the array form takes six to
    // nine values.
    static const JsonFields<Sample>& json_fields() {
        static const JsonFields<Sample> fields{
            json_field("text", &Sample::text),
            json_field("on", &Sample::on),
            json_field("i32", &Sample::i32),
            json_field("i64", &Sample::i64),
            json_field("u64", &Sample::u64),
            json_field("inner", &Sample::inner),
            json_field("items", &Sample::items, JsonPresence::defaulted),
            json_field("words", &Sample::words, JsonPresence::defaulted),
            json_field("note", &Sample::note, JsonPresence::defaulted),
        };
        return fields;
    }
};

// The request record of the helper's command file: both fields required, so the array form has exactly two.
struct Command {
    std::string action;
    std::uint64_t nonce = 0;

    static const JsonFields<Command>& json_fields() {
        static const JsonFields<Command> fields{
            json_field("action", &Command::action),
            json_field("nonce", &Command::nonce),
        };
        return fields;
    }
};

// Gives every required Sample field exactly once; naming any of these keys again in extra makes a
// duplicate.
constexpr std::string_view base_members = R"("text":"t","on":true,"i32":1,"i64":2,"u64":3,"inner":{"name":"n"})";

std::string object_with(std::string_view extra) {
    std::string out = "{";
    out += base_members;
    // extra is joined after a comma unless it is empty, so callers pass members without a leading
    // comma.
    if (!extra.empty()) {
        out += ',';
        out += extra;
    }
    out += '}';
    return out;
}

TEST(JsonReader, object_form_reads_every_field_type) {
    const auto sample =
        read_json<Sample>(R"({"note":"hello","words":["a",""],"items":[{"name":"x","flag":true},)"
                          R"(["y"]],"inner":{"flag":true,"name":"in"},"u64":18446744073709551615,)"
                          R"("i64":-9223372036854775808,"i32":-2147483648,"on":false,"text":"\u00e9\n"})");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->text, "\xC3\xA9\n");
    EXPECT_FALSE(sample->on);
    EXPECT_EQ(sample->i32, INT32_MIN);
    EXPECT_EQ(sample->i64, INT64_MIN);
    EXPECT_EQ(sample->u64, UINT64_MAX);
    EXPECT_EQ(sample->inner.name, "in");
    EXPECT_TRUE(sample->inner.flag);
    ASSERT_EQ(sample->items.size(), 2u);
    EXPECT_EQ(sample->items[0].name, "x");
    EXPECT_TRUE(sample->items[0].flag);
    EXPECT_EQ(sample->items[1].name, "y");
    EXPECT_FALSE(sample->items[1].flag);
    EXPECT_EQ(sample->words, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(sample->note, "hello");
}

TEST(JsonReader, missing_defaulted_fields_keep_initial_values) {
    // Both the object form and the six-value array form stop after the required fields, so items,
    // words and note must keep their initial values.
    for (const std::string& text : {object_with(""), std::string(R"(["t",true,1,2,3,{"name":"n"}])")}) {
        const auto sample = read_json<Sample>(text);
        ASSERT_TRUE(sample) << text;
        EXPECT_TRUE(sample->items.empty()) << text;
        EXPECT_EQ(sample->words, std::vector<std::string>{"untouched"}) << text;
        EXPECT_FALSE(sample->note) << text;
    }
}

TEST(JsonReader, null_means_absent_only_for_optional_members) {
    // A null for the optional note leaves it empty; the null cases in the table below show every
    // other member refusing null.
    const auto sample = read_json<Sample>(object_with(R"("note":null)"));
    ASSERT_TRUE(sample);
    EXPECT_FALSE(sample->note);
}

TEST(JsonReader, array_form_follows_declaration_order) {
    // Values beyond the sixth fill items, words and note in order; ["n",true] fills the nested
    // record through its own array form.
    const auto sample = read_json<Sample>(R"(["t",true,-5,7,9,["n",true],[],["w"],"z"])");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->text, "t");
    EXPECT_EQ(sample->i32, -5);
    EXPECT_EQ(sample->i64, 7);
    EXPECT_EQ(sample->u64, 9u);
    EXPECT_EQ(sample->inner.name, "n");
    EXPECT_TRUE(sample->inner.flag);
    EXPECT_EQ(sample->words, std::vector<std::string>{"w"});
    EXPECT_EQ(sample->note, "z");
}

struct Case {
    const char* name;
    std::string text;
    bool accepted;
};

// Unknown keys are accepted however deeply nested, even when their contents reuse known key names
// with wrong types, since a skipped value is only checked for well-formedness. Keys are compared
// after unescaping, so the escaped key case collides with "on" from base_members. "array too long"
// has ten values for nine fields. The trailing NUL cases are caught by parse's check before
// nlohmann runs. "unterminated" keeps only the first 20 characters.
TEST(JsonReader, acceptance_and_refusal_table) {
    const std::vector<Case> cases{
        {"plain", object_with(""), true},
        {"white space around", " \t\r\n" + object_with("") + " \t\r\n\n", true},
        {"unknown scalar", object_with(R"("zz":1)"), true},
        {"unknown nested", object_with(R"("zz":{"a":[1,{"b":[[[null]]]}],"text":5},"yy":[{"on":"x"}])"), true},
        {"unknown key repeats", object_with(R"("zz":1,"zz":2)"), true},
        {"escaped unknown key", object_with(R"("\u007a":1)"), true},
        {"empty strings and lists", object_with(R"("words":[],"items":[],"note":"")"), true},
        {"known key twice", object_with(R"("on":true)"), false},
        {"known key twice via escape", object_with(R"("\u006fn":true)"), false},
        {"nested known key twice", R"({"text":"t","on":true,"i32":1,"i64":2,"u64":3,"inner":{"name":"a","name":"a"}})",
         false},
        {"required missing", R"({"text":"t","on":true,"i32":1,"i64":2,"inner":{"name":"n"}})", false},
        {"nested required missing", R"({"text":"t","on":true,"i32":1,"i64":2,"u64":3,"inner":{}})", false},
        {"null for required", R"({"text":null,"on":true,"i32":1,"i64":2,"u64":3,"inner":{"name":"n"}})", false},
        {"null for defaulted list", object_with(R"("words":null)"), false},
        {"null for nested record", R"({"text":"t","on":true,"i32":1,"i64":2,"u64":3,"inner":null})", false},
        {"number as text", R"({"text":1,"on":true,"i32":1,"i64":2,"u64":3,"inner":{"name":"n"}})", false},
        {"text as boolean", R"({"text":"t","on":"true","i32":1,"i64":2,"u64":3,"inner":{"name":"n"}})", false},
        {"number as boolean", R"({"text":"t","on":1,"i32":1,"i64":2,"u64":3,"inner":{"name":"n"}})", false},
        {"text as integer", R"({"text":"t","on":true,"i32":"1","i64":2,"u64":3,"inner":{"name":"n"}})", false},
        {"object as list", object_with(R"("words":{})"), false},
        {"number in text list", object_with(R"("words":["a",1])"), false},
        {"null in text list", object_with(R"("words":[null])"), false},
        {"bad element in record list", object_with(R"("items":[{"name":"x"},{"flag":true}])"), false},
        {"text as record", object_with(R"("items":["x"])"), false},
        {"array too short", R"(["t",true,1,2,3])", false},
        {"array too long", R"(["t",true,1,2,3,{"name":"n"},[],[],null,1])", false},
        {"array with wrong type", R"(["t",true,1,2,"3",{"name":"n"}])", false},
        {"empty input", "", false},
        {"only white space", "  \n", false},
        {"top level text", R"("t")", false},
        {"second value", object_with("") + " {}", false},
        {"trailing comma after value", object_with("") + ",", false},
        {"trailing letter", object_with("") + "x", false},
        {"trailing NUL", object_with("") + std::string(1, '\0'), false},
        {"NUL then garbage", object_with("") + std::string(1, '\0') + "garbage", false},
        {"vertical tab after", object_with("") + "\v", false},
        {"form feed after", object_with("") + "\f", false},
        {"trailing comma inside", R"({"text":"t","on":true,"i32":1,"i64":2,"u64":3,"inner":{"name":"n"},})", false},
        {"comment", "/*c*/" + object_with(""), false},
        {"single quotes", object_with("'zz':1"), false},
        {"unterminated", object_with("").substr(0, 20), false},
        {"invalid utf-8 in text", object_with("\"zz\":\"\xC3\x28\""), false},
        {"lone surrogate escape", object_with(R"("zz":"\ud800")"), false},
        {"raw control character in text", object_with("\"zz\":\"a\x01\""), false},
    };
    // Only has_value is checked; the case name and text go into the failure message so a broken
    // row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(read_json<Sample>(c.text).has_value(), c.accepted) << c.name << ": " << c.text;
    }
}

struct IntegerCase {
    const char* field;
    const char* value;
    bool accepted;
};

TEST(JsonReader, integers_are_whole_decimal_numbers_within_range) {
    // Values outside 64-bit ranges, fractions and exponents reach the sink as other_number, which
    // no IntegerSink accepts. Any "-0" arrives as negative_integer(0) and is refused.
    // 9223372036854775808 arrives as unsigned and exceeds the i64 maximum.
    constexpr std::array<IntegerCase, 32> cases{{
        {"i32", "0", true},
        {"i32", "2147483647", true},
        {"i32", "-2147483648", true},
        {"i32", "2147483648", false},
        {"i32", "-2147483649", false},
        {"i64", "9223372036854775807", true},
        {"i64", "-9223372036854775808", true},
        {"i64", "9223372036854775808", false},
        {"i64", "-9223372036854775809", false},
        {"i64", "18446744073709551616", false},
        {"u64", "0", true},
        {"u64", "18446744073709551615", true},
        {"u64", "18446744073709551616", false},
        {"u64", "-1", false},
        {"u64", "-0", false},
        {"i32", "-0", false},
        {"i64", "-0", false},
        {"i32", "1.0", false},
        {"i32", "1.5", false},
        {"i32", "1e2", false},
        {"i32", "1E0", false},
        {"i32", "-0.0", false},
        {"u64", "10e0", false},
        {"i32", "01", false},
        {"i32", "-01", false},
        {"i32", "00", false},
        {"i32", "+1", false},
        {"i32", ".5", false},
        {"i32", "0x10", false},
        {"i32", "Infinity", false},
        {"i32", "NaN", false},
        {"i32", "true", false},
    }};
    for (const auto& c : cases) {
        std::string text = object_with("");
        const std::string key = std::string("\"") + c.field + "\":";
        // The value runs from the key to the next comma; i32, i64 and u64 are each followed by a
        // comma in base_members, so find never returns npos. For i32 and "-0", ..."i32":1,...
        // becomes ..."i32":-0,...
        const auto at = text.find(key) + key.size();
        const auto end = text.find(',', at);
        text.replace(at, end - at, c.value);
        EXPECT_EQ(read_json<Sample>(text).has_value(), c.accepted) << c.field << " = " << c.value;
    }
}

TEST(JsonReader, integer_values_arrive_exactly) {
    // 12345678901234567890 exceeds INT64_MAX, so it arrives through unsigned_integer and still
    // fits u64; -1 arrives through negative_integer.
    const auto sample = read_json<Sample>(R"(["t",true,2147483647,-1,12345678901234567890,["n"]])");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->i32, 2147483647);
    EXPECT_EQ(sample->i64, -1);
    EXPECT_EQ(sample->u64, 12345678901234567890ull);
}

TEST(JsonReader, deep_unknown_members_are_skipped_without_recursion) {
    // 100000 nested arrays sit under an unknown key; Handler only counts skip_depth_, so no
    // container or sink is made per level. Dropping one '[' leaves an unmatched ']', which the
    // parser refuses.
    const std::size_t depth = 100000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(read_json<Sample>(object_with("\"zz\":" + deep)));
    EXPECT_FALSE(read_json<Sample>(object_with("\"zz\":" + deep.substr(1))));
}

TEST(JsonReader, command_record_in_both_forms) {
    // UINT64_MAX must fit nonce exactly, and the members are given in reverse order.
    const auto object = read_json<Command>(R"({"nonce":18446744073709551615,"action":"up"})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->action, "up");
    EXPECT_EQ(object->nonce, UINT64_MAX);
    const auto array = read_json<Command>(R"(["down",0])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->action, "down");
    EXPECT_EQ(array->nonce, 0u);
    // The refusals are, in order: fewer values than min_array_size 2, more than two fields, wrong
    // types by position, missing nonce, duplicate nonce, text for an integer, a fraction, and a
    // minus sign for an unsigned member.
    for (const char* refused :
         {R"(["up"])", R"(["up",1,2])", R"([1,"up"])", R"({"action":"up"})", R"({"action":"up","nonce":1,"nonce":1})",
          R"({"action":"up","nonce":"1"})", R"({"action":"up","nonce":1.0})", R"({"action":"up","nonce":-1})"}) {
        EXPECT_FALSE(read_json<Command>(refused)) << refused;
    }
}

TEST(JsonReader, top_level_lists_and_scalars) {
    // read_json also takes non-record types. The blanks around 42 are allowed white space, and the
    // duplicate name in the second element refuses the whole list.
    EXPECT_EQ(read_json<std::vector<std::string>>(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_json<std::uint64_t>(" 42 "), 42u);
    EXPECT_FALSE(read_json<std::vector<Inner>>(R"([{"name":"a"},{"name":"b","name":"c"}])"));
}

} // namespace
} // namespace tolmar
