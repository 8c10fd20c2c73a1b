/*
 * Fixes how JSON is written, parsed and read into records. Writing is checked byte for byte, since
 * key order and number form are part of the expected text. Parsing comes in a strict form and in a
 * form for text from peers that repairs broken characters. The reader tests take a parsed document
 * through a sample record, field by field, and compare the error code and the path named in the
 * message.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(Json, GenericValuesAreWrittenWithKeysInByteOrder) {
    Json nested = Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})");
    EXPECT_EQ(write_sorted(nested), R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})");

    // Bytes, not letters: upper case before lower, a prefix first, UTF-8 last.
    OrderedJson keys = OrderedJson::object();
    for (const char* k : {"\xC3\xA9", "z", "ab", "Z", "a"}) keys[k] = 0;
    EXPECT_EQ(write_sorted(keys), "{\"Z\":0,\"a\":0,\"ab\":0,\"z\":0,\"\xC3\xA9\":0}");
    // The ordered writer keeps the order of insertion, which the loop above deliberately makes
    // different from byte order.
    EXPECT_EQ(write_ordered(keys), "{\"\xC3\xA9\":0,\"z\":0,\"ab\":0,\"Z\":0,\"a\":0}");
}

TEST(Json, WritesEscapesAndNumbersCompactly) {
    Json v = {{"s", "tab\t\x01 \"q\" \xC4\x91"}, {"n", 12.5}, {"i", -3}, {"w", 2.0}, {"e", Json::array()}};
    EXPECT_EQ(write_sorted(v), "{\"e\":[],\"i\":-3,\"n\":12.5,\"s\":\"tab\\t\\u0001 \\\"q\\\" \xC4\x91\",\"w\":2.0}");
    struct Number {
        double value;
        const char* text;
    };
    // The rows stand on both sides of the switch to exponent form: 1e15 is written out in full and
    // 1e16 is not, 0.00001 is written out and 1e-7 is not. A whole double keeps its ".0", so it
    // still reads back as a double.
    constexpr Number numbers[] = {{12.5, "12.5"}, {2.0, "2.0"}, {0.0, "0.0"}, {-0.5, "-0.5"},
                                  {0.00001, "0.00001"}, {1e-7, "1e-7"}, {1e15, "1000000000000000.0"},
                                  {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& n : numbers) EXPECT_EQ(write_sorted(Json(n.value)), n.text);
    // This is the largest unsigned 64-bit value. Passing through a signed integer or a double
    // would change its digits.
    EXPECT_EQ(write_sorted(Json(18446744073709551615ull)), "18446744073709551615");
    Json broken = std::string("a\xFF");
    EXPECT_EQ(write_sorted(broken), "\"a\xEF\xBF\xBD\"");  // never throws
}

TEST(Json, ParseRefusesBadTextAndDeepNesting) {
    // The default limit counts nested brackets: 64 levels pass and 65 fail. The same 65 levels
    // pass once the caller raises the limit to 65.
    std::string deep_ok(64, '['), deep_bad(65, '[');
    deep_ok += std::string(64, ']');
    deep_bad += std::string(65, ']');
    EXPECT_TRUE(parse_json(deep_ok).ok());
    EXPECT_EQ(parse_json(deep_bad).error().code(), "json_too_deep");
    EXPECT_TRUE(parse_json(deep_bad, 65).ok());

    struct Case {
        const char* text;
        const char* code;
    };
    // "1e400" is well-formed JSON but too large for a double, and it is refused rather than turned
    // into infinity.
    constexpr Case bad[] = {{"{} x", "json_invalid"}, {"[1,]", "json_invalid"}, {"", "json_invalid"},
                            {"1e400", "json_invalid"}, {"{\"a\":\"\xFF\"}", "json_invalid"},
                            {"{'a':1}", "json_invalid"}};
    for (const auto& c : bad) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().code(), c.code) << c.text;
    }
    EXPECT_NE(parse_json("{\n  \"a\": 1 x}").error().message().find("line 2 column"), std::string::npos);
    // For a repeated key the last value wins in the plain parse; white space around the document
    // is allowed.
    EXPECT_EQ(*parse_json(" {\"a\":1,\"a\":2} "), Json({{"a", 2}}));
}

// A peer's text reads as its own web client reads it: what no UTF-8 text can
// hold becomes U+FFFD, character by character, and everything else is kept.
TEST(Json, PeerTextMakesLoneSurrogatesAndStrayBytesValid) {
    struct Case {
        const char* name;
        std::string text;
        std::string value;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Where two high surrogates meet, only the first is replaced, because the second still forms a
    // pair with the low one after it. The two bytes of the cut sequence yield one replacement
    // character, not two.
    const Case cases[] = {
        {"lone high", R"("bad \ud800 name")", "bad " + fffd + " name"},
        {"lone low", R"("\udc00")", fffd},
        {"high at the end", R"("a\uD83D")", "a" + fffd},
        {"high before another escape", R"("\ud83d\u0041")", fffd + "A"},
        {"high before a high pair", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {"pair kept", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"escaped backslash", R"("\\ud800")", R"(\ud800)"},
        {"stray byte",
         "\"a\xFF"
         "b\"",
         "a" + fffd + "b"},
        {"cut sequence", "\"\xE1\xBB\"", fffd},
        {"valid letters kept", "\"Nguy\xE1\xBB\x85n\"", "Nguy\xE1\xBB\x85n"},
    };
    for (const auto& c : cases) {
        auto read = parse_peer_json(c.text);
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
        EXPECT_EQ(read->get<std::string>(), c.value) << c.name;
        // Wherever the expected value holds a replacement character, the strict parser must refuse
        // the same text. Rows without one may pass both parsers.
        EXPECT_FALSE(parse_json(c.text).ok() && c.value.find(fffd) != std::string::npos) << c.name;
    }
    auto keyed = parse_peer_json(R"({"\ud800":{"name":"\udfff"}})");
    ASSERT_TRUE(keyed.ok());
    EXPECT_EQ(write_sorted(*keyed), "{\"" + fffd + "\":{\"name\":\"" + fffd + "\"}}");
    // What is no JSON stays refused, and the duplicate keys are still seen.
    for (const char* bad : {"{\"a\":}", "\xFF", "\"\\u12\"", "\"\\ud800"}) {
        EXPECT_EQ(parse_peer_json(bad).error().code(), "json_invalid") << bad;
    }
    // Both keys become the same replacement character, and the duplicate is found under that
    // repaired name.
    auto doc = parse_peer_json_document(R"({"\ud800":1,"\ud800":2})");
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->has_duplicate("", fffd));
}

// A small record in the shape of the program's own: required text and
// decimal, optional integer, list, map and nested record.
struct Donor {
    std::string name;
};
// The fields stand in the order in which read_entry asks for them, which is also the order of
// elements when the record is written as an array.
struct Entry {
    std::string name;
    Decimal amount;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags;
    std::map<std::string, std::string> multipliers;
    std::optional<Donor> donor;
    std::vector<Decimal> thresholds;
};

// Reads one record from an object or an array. For an array the order of the calls decides which
// element goes to which field: name, amount, count, tags, multipliers, donor, bonuses. Moving a
// call changes the meaning of array texts while object texts still read the same. The first
// failing step returns its error, and no partly filled entry gets out.
Result<Entry> read_entry(std::string_view text) {
    KV_TRY(JsonDocument doc, parse_json_document(text));
    KV_TRY(JsonReader r, JsonReader::open(doc, "Entry"));
    Entry e;
    KV_TRY_STATUS(r.required("name", e.name));
    KV_TRY_STATUS(r.required("amount", e.amount));
    KV_TRY_STATUS(r.optional("count", e.count));
    KV_TRY_STATUS(r.optional("tags", e.tags));
    KV_TRY_STATUS(r.optional("multipliers", e.multipliers));
    // An absent or null donor gives an empty optional, not an error. A donor that is present gets
    // a reader of its own, and errors from it carry the "donor" path in front.
    KV_TRY(auto donor, r.optional_record("donor", "Donor"));
    if (donor) {
        Donor d;
        KV_TRY_STATUS(donor->required("name", d.name));
        KV_TRY_STATUS(donor->finish());
        e.donor = d;
    }
    // A text without bonuses still reads and leaves thresholds empty. Each step is a reader of its
    // own, so an error names its index, as in "bonuses[1].thresholdVnd".
    KV_TRY(auto steps, r.record_list("bonuses", "ThresholdBonus", false));
    for (auto& step : steps) {
        Decimal t;
        KV_TRY_STATUS(step.required("thresholdVnd", t));
        e.thresholds.push_back(t);
    }
    KV_TRY_STATUS(r.finish());
    return e;
}

TEST(JsonReader, ReadsRecordsLenientlyButRefusesAmbiguity) {
    struct Case {
        const char* text;
        const char* code;     // nullptr: read succeeds
        const char* message;  // checked when given
    };
    // A repeated key is refused only for a field the record knows; it passes for an unknown key
    // and inside the multipliers map. The count 9223372036854775808 is one above the largest
    // signed 64-bit value. As arrays, two elements are enough for the required fields, one is too
    // few, and eight exceed the seven fields.
    constexpr Case cases[] = {
        {R"({"name":"a","amount":"1.5","extra":{"x":[1]}})", nullptr, nullptr},
        {R"({"name":"a","amount":"1","count":null,"donor":null})", nullptr, nullptr},
        {R"({"name":"a","amount":"1","zz":1,"zz":2})", nullptr, nullptr},
        {R"({"name":"a","amount":"1","multipliers":{"x":"1","x":"2"}})", nullptr, nullptr},
        {R"(["a","1",3,["t"],{},{"name":"d"}])", nullptr, nullptr},
        {R"(["a","1"])", nullptr, nullptr},
        {R"({"name":"a","name":"b","amount":"1"})", "json_duplicate_field", "duplicate field `name`"},
        {R"({"name":"a","amount":"1","donor":{"name":"x","name":"y"}})", "json_duplicate_field",
         "donor: duplicate field `name`"},
        {R"({"amount":"1"})", "json_missing_field", "missing field `name`"},
        {R"({"name":"a","amount":"1","donor":{}})", "json_missing_field", "donor: missing field `name`"},
        {R"({"name":"a","amount":"1","donor":{"name":5}})", "json_wrong_type",
         "donor.name: invalid type: integer `5`, expected a string"},
        {R"({"name":"a","amount":1})", "json_wrong_type", "amount: invalid type: integer `1`, expected a string"},
        {R"({"name":null,"amount":"1"})", "json_wrong_type", nullptr},
        {R"({"name":"a","amount":"x"})", "decimal_invalid", nullptr},
        {R"({"name":"a","amount":"1","count":1.0})", "json_wrong_type", nullptr},
        {R"({"name":"a","amount":"1","count":9223372036854775808})", "json_wrong_type", nullptr},
        {R"({"name":"a","amount":"1","tags":["x",2]})", "json_wrong_type", "tags[1]: invalid type: integer `2`, expected a string"},
        {R"({"name":"a","amount":"1","multipliers":{"USD":2}})", "json_wrong_type", nullptr},
        {R"({"name":"a","amount":"1","bonuses":[{"thresholdVnd":"1"},{"thresholdVnd":2}]})", "json_wrong_type",
         "bonuses[1].thresholdVnd: invalid type: integer `2`, expected a string"},
        {R"(["a"])", "json_invalid_length", nullptr},
        {R"(["a","1",null,[],{},null,[],7])", "json_invalid_length", nullptr},
        {R"("a")", "json_not_record", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_entry(c.text);
        if (c.code == nullptr) {
            // The streamed part, with its call to error(), is evaluated only when the expectation
            // fails, so a successful result is never asked for an error.
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().code(), c.code) << c.text << ": " << r.error().message();
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().message(), c.message) << c.text;
        }
    }
    // Besides the positions, this pins that "2.50" loses its trailing zero and that the last of
    // two equal map keys wins.
    auto full = read_entry(R"(["a","2.50",3,["t"],{"x":"1","x":"2"},{"name":"d"}])");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->amount.to_string(), "2.5");
    EXPECT_EQ(full->count, 3);
    EXPECT_EQ(full->multipliers.at("x"), "2");
    EXPECT_EQ(full->donor->name, "d");
}

TEST(JsonReader, RefusesNullWhenTheRecordSaysSo) {
    Json v = {{"a", nullptr}};
    auto r = JsonReader::open(v, "Rule");
    ASSERT_TRUE(r.ok());
    std::string a = "default";
    EXPECT_TRUE(r->optional("a", a).ok());
    // Null leaves the target as it was, so a default set beforehand survives.
    EXPECT_EQ(a, "default");
    // The stricter rule belongs to one reader, so a second one is opened on the same value to
    // compare the two.
    auto strict = JsonReader::open(v, "Rule");
    strict->refuse_null();
    EXPECT_EQ(strict->optional("a", a).error().code(), "json_wrong_type");
}

}  // namespace
}  // namespace korvanel
