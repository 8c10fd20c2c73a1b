// JSON values, the two writing orders and the record reader.
//
// Generic values (envelopes, payloads, raw frames, snapshots, row objects) are
// written with the keys of every object in ascending byte order: that is
// write_sorted. Records written straight to text keep their declaration order:
// build them as OrderedJson and use write_ordered. Reading a record goes
// through JsonReader: unknown keys are skipped, a record key given twice, a
// missing required key or a value of the wrong JSON type is refused with the
// path of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/error.h"

namespace korvanel {

using Json = nlohmann::json;                // objects keep keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text; object keys in ascending byte order at every depth (an
// OrderedJson is re-sorted). The canonical form of every generic value:
// - integers in plain digits; other numbers as the shortest decimal that reads
//   back to the same double, plain when the leading digit's power of ten is
//   -5..15 (12.5, 2.0, 0.00001), else "1.5e+20" / "1e-7"; NaN and infinities
//   as null;
// - strings with \" \\ \b \f \n \r \t, other controls as \u00xx, all other
//   characters unchanged; bytes that are not UTF-8 become U+FFFD.
// Never throws.
std::string write_sorted(const Json& value);
std::string write_sorted(const OrderedJson& value);
// The same form with keys in insertion (declaration) order.
std::string write_ordered(const OrderedJson& value);
// Two-space indented text in insertion order (files a person may open).
std::string write_ordered_pretty(const OrderedJson& value);

// One record key that appeared more than once in a parsed object.
struct JsonDuplicateKey {
    std::string object_pointer;  // JSON pointer of the object ("" for the root)
    std::string key;
};

// A parsed text together with what a plain value cannot keep: the keys that
// were given twice (the value holds the last of them).
struct JsonDocument {
    Json value;
    std::vector<JsonDuplicateKey> duplicates;

    bool has_duplicate(std::string_view object_pointer, std::string_view key) const;
};

// Exactly one JSON value, white space around it allowed. Fails with
// "json_invalid" (message ends with the line and column) or "json_too_deep"
// when arrays and objects nest deeper than max_depth. Never throws.
Result<JsonDocument> parse_json_document(std::string_view text, std::size_t max_depth = 64);
// The same, keeping only the value (duplicate keys: the last wins).
Result<Json> parse_json(std::string_view text, std::size_t max_depth = 64);

// Text a peer sent (a platform's frame or answer, a webhook, a bridge packet),
// read as the peer's own web client reads it: bytes that are not UTF-8 and
// \u escapes of a lone surrogate (valid JSON, but no UTF-8 text can hold
// one) become U+FFFD, so one odd character costs that character and never
// the donation that carries it. Otherwise as parse_json_document; the
// program's own files and the dashboard's bodies stay strict.
Result<JsonDocument> parse_peer_json_document(std::string_view text, std::size_t max_depth = 64);
Result<Json> parse_peer_json(std::string_view text, std::size_t max_depth = 64);

// JSON type names as the reader's errors write them: "null", "boolean",
// "integer", "number", "string", "array", "object".
std::string_view json_type_name(const Json& value);

// JSON has no infinity or NaN: such a number is written as null.
Json json_number_or_null(double value);

// Reads one record out of an object, or out of an array that holds the values
// in declaration order (the positional form). Read the fields in declaration
// order and call finish() at the end:
//
//     KV_TRY(auto r, JsonReader::open(doc, "TimerRuleConfig"));
//     KV_TRY_STATUS(r.required("vndPerUnit", rule.vnd_per_unit));
//     KV_TRY_STATUS(r.optional("multipliers", rule.multipliers));
//     KV_TRY_STATUS(r.finish());
//
// Error codes: "json_missing_field" ("missing field `key`"),
// "json_duplicate_field" ("duplicate field `key`"), "json_wrong_type"
// ("invalid type: string \"x\", expected an integer"), "json_invalid_length"
// (positional form), "json_not_record". Messages are prefixed with the path of
// the failing key ("bonuses[0].thresholdVnd: ...") when it is not the root.
class JsonReader {
public:
    // `doc` (or `value`) must outlive the reader and every nested reader.
    static Result<JsonReader> open(const JsonDocument& doc, std::string record_name);
    static Result<JsonReader> open(const Json& value, std::string record_name);
    static Result<JsonReader> open(JsonDocument&&, std::string) = delete;  // would dangle
    static Result<JsonReader> open(Json&&, std::string) = delete;

    // Null counts as absent for optional fields unless refuse_null() was called.
    JsonReader& refuse_null() { refuse_null_ = true; return *this; }

    // Supported field types: std::string, bool, std::int64_t, int, std::uint64_t,
    // double, Decimal (from a JSON string holding plain decimal text), Json (any
    // value), std::vector<std::string>, std::map<std::string, std::string> (a map:
    // its own duplicate keys keep the last value), std::vector<Json>.
    template <typename T>
    Status required(std::string_view key, T& out) {
        const Json* v = nullptr;
        KV_TRY_STATUS(next_field(key, v));
        if (v == nullptr) return missing(key);
        return convert_field(key, *v, out);
    }

    // Leaves `out` as it is (its default) when the key is absent.
    template <typename T>
    Status optional(std::string_view key, T& out) {
        const Json* v = nullptr;
        KV_TRY_STATUS(next_field(key, v));
        if (v == nullptr) return ok_status();
        if (v->is_null()) {
            if (refuse_null_) return convert_field(key, *v, out);
            return ok_status();
        }
        return convert_field(key, *v, out);
    }

    template <typename T>
    Status optional(std::string_view key, std::optional<T>& out) {
        const Json* v = nullptr;
        KV_TRY_STATUS(next_field(key, v));
        if (v == nullptr) return ok_status();
        if (v->is_null() && !refuse_null_) {
            out.reset();
            return ok_status();
        }
        T value{};
        KV_TRY_STATUS(convert_field(key, *v, value));
        out = std::move(value);
        return ok_status();
    }

    // A nested record: a reader on the field's value (object or positional array).
    Result<JsonReader> required_record(std::string_view key, std::string record_name);
    // Absent (or null) gives std::nullopt.
    Result<std::optional<JsonReader>> optional_record(std::string_view key, std::string record_name);
    // Readers for each element of an array field (absent gives an empty list
    // unless required).
    Result<std::vector<JsonReader>> record_list(std::string_view key, std::string record_name,
                                                bool required);

    // Fails for a positional array with more elements than fields were read.
    Status finish() const;

    // The whole value this reader reads, and its path ("" for the root).
    const Json& value() const { return *value_; }
    const std::string& path() const { return path_; }
    bool positional() const { return value_->is_array(); }

    // An error in this reader's style for a field whose value is refused by a
    // rule beyond its type (code given by the caller).
    Error field_error(std::string_view key, std::string code, std::string_view message) const;

private:
    JsonReader(const Json* value, const JsonDocument* doc, std::string path, std::string pointer,
               std::string record_name, bool refuse_null)
        : value_(value), doc_(doc), path_(std::move(path)), pointer_(std::move(pointer)),
          record_name_(std::move(record_name)), refuse_null_(refuse_null) {}
    static Result<JsonReader> make(const Json* value, const JsonDocument* doc, std::string path,
                                   std::string pointer, std::string record_name, bool refuse_null);

    // Sets `out` to the field's value, or nullptr when absent; fails for a
    // record key given twice.
    Status next_field(std::string_view key, const Json*& out);
    Status missing(std::string_view key) const;
    std::string child_path(std::string_view key) const;
    std::string child_pointer(std::string_view key) const;

    Status convert_field(std::string_view key, const Json& v, std::string& out) const;
    Status convert_field(std::string_view key, const Json& v, bool& out) const;
    Status convert_field(std::string_view key, const Json& v, std::int64_t& out) const;
    Status convert_field(std::string_view key, const Json& v, int& out) const;
    Status convert_field(std::string_view key, const Json& v, std::uint64_t& out) const;
    Status convert_field(std::string_view key, const Json& v, double& out) const;
    Status convert_field(std::string_view key, const Json& v, Decimal& out) const;
    Status convert_field(std::string_view key, const Json& v, Json& out) const;
    Status convert_field(std::string_view key, const Json& v, std::vector<std::string>& out) const;
    Status convert_field(std::string_view key, const Json& v, std::vector<Json>& out) const;
    Status convert_field(std::string_view key, const Json& v,
                         std::map<std::string, std::string>& out) const;
    Error wrong_type(std::string_view key, const Json& v, std::string_view expected) const;

    const Json* value_;
    const JsonDocument* doc_;  // may be null: no duplicate information
    std::string path_;
    std::string pointer_;
    std::string record_name_;
    bool refuse_null_ = false;
    std::size_t fields_read_ = 0;  // positional index
};

}  // namespace korvanel
