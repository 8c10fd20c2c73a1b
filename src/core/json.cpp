/*
 * Turns JSON text into Json trees, writes trees back as text and reads records out of them field
 * by field. Parsing runs through DocumentBuilder, which fills a JsonDocument with the value and a
 * list of repeated keys; the peer variants first mend broken UTF-8 and lone surrogates, then take
 * the same path. A JsonReader keeps pointers into what it was opened on, which must outlive it.
 * Its JSON pointers have to be spelled as the builder spells them, since duplicate lookup compares
 * strings. Fields are read in record order, with finish last, because a record may also arrive as
 * an array.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/refusals.h"
#include "core/text.h"

namespace korvanel {

namespace {

// Escapes as JSON Pointer requires, so key "a/b" becomes "/a~1b" and cannot be taken for key b
// inside a. DocumentBuilder and JsonReader both build pointers with it, which keeps their
// spellings equal.
std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 1);
    out += '/';
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Builds the value through nlohmann's SAX interface so that we see what a
// plain parse hides: keys given twice (the value keeps the last) and nesting
// depth, which is refused before a hostile text can exhaust the stack.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
public:
    DocumentBuilder(JsonDocument& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override {
        // Returning false from a handler stops the parser, so each refusal sets error_ first for
        // parse_json_document to pick up.
        if (!std::isfinite(v)) {
            error_ = Error("json_invalid", std::string(core_refusals::kJsonNumberOutOfRange));
            return false;
        }
        return put(Json(v));
    }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override {
        error_ = Error("json_invalid", "unexpected binary value");
        return false;
    }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // The earlier value is already in the object when its key comes again, so contains finds
        // it. The key must be copied into duplicates before the move below empties it.
        // {"a":1,"a":2} records ("", "a") and keeps 2.
        if (f.node->contains(k)) doc_.duplicates.push_back({f.pointer, k});
        f.key = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // nlohmann writes "[json.exception...] parse error at line L, column C: detail".
        std::size_t colon = what.find(": ", what.find("column"));
        std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
        error_ = Error("json_invalid", detail + " " + position_text(position));
        return false;
    }

    void set_text(std::string_view text) { text_ = text; }
    const std::optional<Error>& error() const { return error_; }

private:
    // One open container. node points into doc_.value and stays valid while the frame is open: new
    // elements go to the top frame's container alone, so an array cannot reallocate under a child
    // that is still open. key is the member name waiting for its value.
    struct Frame {
        Json* node;
        std::string pointer;
        std::string key;
    };

    // Where the next value goes, and its JSON pointer.
    std::pair<Json*, std::string> slot() {
        // Adds an entry to the open container as a side effect, so it must run once per value. In
        // an array the index is the size before the push, which makes the third element's pointer
        // end in "/2".
        if (stack_.empty()) return {&doc_.value, std::string()};
        Frame& f = stack_.back();
        if (f.node->is_object()) return {&(*f.node)[f.key], f.pointer + pointer_token(f.key)};
        std::string ptr = f.pointer + "/" + std::to_string(f.node->size());
        f.node->push_back(Json());
        return {&f.node->back(), std::move(ptr)};
    }
    bool put(Json v) {
        *slot().first = std::move(v);
        return true;
    }
    bool open(Json container) {
        // Checked before slot, so a refused container leaves no entry behind. With max_depth_ 2,
        // [[1]] passes and a third opening bracket is refused, while a bare scalar takes no depth.
        if (stack_.size() >= max_depth_) {
            error_ = Error("json_too_deep", "JSON nested deeper than " + std::to_string(max_depth_) + " levels");
            return false;
        }
        auto [node, ptr] = slot();
        *node = std::move(container);
        stack_.push_back({node, std::move(ptr), {}});
        return true;
    }
    std::string position_text(std::size_t position) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return "at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    JsonDocument& doc_;
    std::size_t max_depth_;
    std::vector<Frame> stack_;
    std::optional<Error> error_;
    std::string_view text_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The lead byte's top bits give the length; a stray continuation byte, or 0xF8 and above,
    // gives 0. The size test that follows keeps the loop from reading past the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so this overlong slash is
    // refused; C3 A9 gives 0xE9 and passes.
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// JSON string literal: quotation mark, backslash and the short control escapes
// written as such, other controls as \u00xx, everything else unchanged; bytes
// that are not UTF-8 become U+FFFD so the output is always valid JSON.
void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                // One byte is skipped at a time, so a valid character right after a broken one
                // survives: C3 41 becomes U+FFFD and "A".
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// The shortest digits that read back to the same double, laid out in plain
// notation when the leading digit's power of ten is -5..15 (a whole value
// keeps ".0"), else as d.ddde+X / d.ddde-X. Not-a-number and infinities have no
// JSON form and are written as null.
void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Covers negative zero too, which therefore loses its sign.
    if (v == 0) {
        out += "0.0";
        return;
    }
    char buf[64];
    // The scientific form gives the shortest digits and the power of ten apart from each other,
    // and does not depend on the locale. 1500 comes as "1.5e+03", so digits is "15" and exp is 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // 0.00012 (digits 12, exp -4) needs three zeros after the point; 1500 pads "15" to int_len 4
    // and adds ".0"; 12.5 (digits 125, exp 1) is split after two digits. 1e16 falls outside and is
    // written "1e+16".
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
}

// element writes one item, which lets append_value and append_sorted share the brackets and commas
// while each recurses into itself.
template <typename J, typename F>
void append_array(std::string& out, const J& v, F element) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        element(out, e);
    }
    out += ']';
}

// Compact writer shared by both key orders: a Json iterates its keys in byte
// order, an OrderedJson in insertion order, and the output follows.
template <typename J>
void append_value(std::string& out, const J& v) {
    switch (v.type()) {
        case J::value_t::null: out += "null"; break;
        case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case J::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
        case J::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
        case J::value_t::number_float: append_double(out, v.template get<double>()); break;
        case J::value_t::string: append_string(out, v.template get_ref<const std::string&>()); break;
        case J::value_t::array:
            append_array(out, v, [](std::string& o, const J& e) { append_value(o, e); });
            break;
        case J::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_string(out, it.key());
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            break;
        }
        default: out += "null"; break;  // binary values never come from our parser
    }
}

// An OrderedJson written with every object's keys in byte order.
void append_sorted(std::string& out, const OrderedJson& v) {
    if (v.is_object()) {
        // Sorts views and pointers instead of copying members, which holds because v does not
        // change meanwhile. Comparison is by unsigned byte, so "B" comes before "a"; the recursion
        // sorts nested objects as well.
        std::vector<std::pair<std::string_view, const OrderedJson*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            append_string(out, members[i].first);
            out += ':';
            append_sorted(out, *members[i].second);
        }
        out += '}';
    } else if (v.is_array()) {
        append_array(out, v, [](std::string& o, const OrderedJson& e) { append_sorted(o, e); });
    } else {
        append_value(out, v);
    }
}

template <typename J>
std::string dump_safely(const J& value, int indent) {
    try {
        // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. Numbers are
        // formatted by nlohmann here, not by append_double, so a double may look different from
        // write_ordered's output.
        return value.dump(indent, ' ', false, J::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";  // only allocation failure is left here
    }
}

std::optional<unsigned> hex_unit(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every \u escape of a surrogate that is not one half of a
// pair written as \ufffd instead; none when there is no such escape. An
// escape has the same length either way, so the parser's positions hold. A
// backslash stands only inside a string in valid JSON, and each escape is
// stepped over whole, so "\\ud800" (an escaped backslash) is left alone.
std::optional<std::string> without_lone_surrogates(std::string_view s) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] != '\\') {
            ++i;
            continue;
        }
        const auto unit = s[i + 1] == 'u' ? hex_unit(s, i + 2) : std::nullopt;
        if (!unit || !(is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
            i += 2;
            continue;
        }
        // hex_unit succeeded, so i + 6 is at most the size and substr cannot throw. A high unit
        // followed by another high one is replaced alone, and the second is then examined afresh,
        // so it can still pair with a low one after it.
        if (is_high_surrogate(*unit) && s.substr(i + 6, 2) == "\\u") {
            const auto next = hex_unit(s, i + 8);
            if (next && is_low_surrogate(*next)) {
                i += 12;
                continue;
            }
        }
        // out is created at the first repair, so text that needs none is not copied. copied marks
        // the end of the input already transferred; the runs between repairs are appended whole.
        if (!out) out.emplace();
        out->append(s.substr(copied, i - copied));
        out->append("\\ufffd");
        i += 6;
        copied = i;
    }
    if (out) out->append(s.substr(copied));
    return out;
}

// Scalars are shown with their value and containers by kind alone, so a large array does not flood
// the message.
std::string quoted_for_message(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + write_sorted(v) + "`";
        case Json::value_t::number_float: return "floating point `" + write_sorted(v) + "`";
        case Json::value_t::string: return "string " + write_sorted(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::string write_sorted(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}
std::string write_sorted(const OrderedJson& value) {
    std::string out;
    append_sorted(out, value);
    return out;
}
std::string write_ordered(const OrderedJson& value) {
    std::string out;
    append_value(out, value);
    return out;
}
std::string write_ordered_pretty(const OrderedJson& value) { return dump_safely(value, 2); }

bool JsonDocument::has_duplicate(std::string_view object_pointer, std::string_view key) const {
    // The pointer names the enclosing object, not the member: in {"a":{"b":1,"b":2}} the entry is
    // ("/a", "b"). The scan is linear, over a list that is empty when no key repeats.
    for (const auto& d : duplicates) {
        if (d.object_pointer == object_pointer && d.key == key) return true;
    }
    return false;
}

Result<JsonDocument> parse_json_document(std::string_view text, std::size_t max_depth) {
    JsonDocument doc;
    DocumentBuilder builder(doc, max_depth);
    builder.set_text(text);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but white space after the value.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return Error("json_invalid", e.what());
    }
    if (!ok) return builder.error().value_or(Error("json_invalid", "invalid JSON"));
    return doc;
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    // Drops the list of duplicates, so a repeated key keeps its last value without notice; where
    // repeats must be refused, open a JsonReader on a JsonDocument instead.
    KV_TRY(JsonDocument doc, parse_json_document(text, max_depth));
    return std::move(doc.value);
}

Result<JsonDocument> parse_peer_json_document(std::string_view text, std::size_t max_depth) {
    // valid is declared out here because text becomes a view of it and is used until the parse
    // ends. Bytes are mended before escapes, and error positions count in the mended copy.
    std::string valid;
    if (!text::is_valid_utf8(text)) {
        valid = text::to_utf8_lossy(text);
        text = valid;
    }
    if (auto mended = without_lone_surrogates(text)) return parse_json_document(*mended, max_depth);
    return parse_json_document(text, max_depth);
}

Result<Json> parse_peer_json(std::string_view text, std::size_t max_depth) {
    KV_TRY(JsonDocument doc, parse_peer_json_document(text, max_depth));
    return std::move(doc.value);
}

std::string_view json_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

// --- JsonReader -------------------------------------------------------------

Result<JsonReader> JsonReader::make(const Json* value, const JsonDocument* doc, std::string path,
                                    std::string pointer, std::string record_name, bool refuse_null) {
    // An array is accepted as the positional form of a record, its elements standing for the
    // fields in order. refuse_null is handed on to child readers; both open functions start with
    // false.
    if (!value->is_object() && !value->is_array()) {
        std::string msg = "invalid type: " + quoted_for_message(*value) + ", expected struct " + record_name;
        if (!path.empty()) msg = path + ": " + msg;
        return Error("json_not_record", std::move(msg));
    }
    return JsonReader(value, doc, std::move(path), std::move(pointer), std::move(record_name), refuse_null);
}

Result<JsonReader> JsonReader::open(const JsonDocument& doc, std::string record_name) {
    return make(&doc.value, &doc, "", "", std::move(record_name), false);
}

Result<JsonReader> JsonReader::open(const Json& value, std::string record_name) {
    // With no document there is no duplicates list, so next_field cannot report repeated keys on a
    // reader opened this way.
    return make(&value, nullptr, "", "", std::move(record_name), false);
}

std::string JsonReader::child_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Call it after next_field: in the array form the index comes from fields_read_, so once the third
// field is read the pointer ends in "/2".
std::string JsonReader::child_pointer(std::string_view key) const {
    // The positional form's field is the element just read.
    if (value_->is_array()) return pointer_ + "/" + std::to_string(fields_read_ - 1);
    return pointer_ + pointer_token(key);
}

Status JsonReader::next_field(std::string_view key, const Json*& out) {
    // out stays null with an ok status when the field is absent, and the caller decides whether
    // that is an error. In an array the key is ignored and the position counts. In an object a
    // repeated key is refused when that field is asked for, so repeats among unread keys pass.
    out = nullptr;
    if (value_->is_array()) {
        std::size_t index = fields_read_++;
        if (index < value_->size()) out = &(*value_)[index];
        return ok_status();
    }
    ++fields_read_;
    auto it = value_->find(key);
    if (it == value_->end()) return ok_status();
    if (doc_ != nullptr && doc_->has_duplicate(pointer_, key)) {
        std::string msg = "duplicate field `" + std::string(key) + "`";
        if (!path_.empty()) msg = path_ + ": " + msg;
        return Error("json_duplicate_field", std::move(msg));
    }
    out = &*it;
    return ok_status();
}

Status JsonReader::missing(std::string_view key) const {
    // Returns an error on both paths, which is why callers can take .error() from it straight
    // away. An array lacks elements, not names, so its message gives the length instead of the
    // key.
    std::string msg;
    std::string code;
    if (value_->is_array()) {
        code = "json_invalid_length";
        msg = "invalid length " + std::to_string(value_->size()) + ", expected struct " + record_name_ +
              " with more elements";
    } else {
        code = "json_missing_field";
        msg = "missing field `" + std::string(key) + "`";
    }
    if (!path_.empty()) msg = path_ + ": " + msg;
    return Error(std::move(code), std::move(msg));
}

Status JsonReader::finish() const {
    // Has to run after the last field, when fields_read_ is the number of fields in the record:
    // three elements after two reads are refused. Unknown keys of an object are not reported.
    if (value_->is_array() && value_->size() > fields_read_) {
        std::string msg = "invalid length " + std::to_string(value_->size()) + ", expected struct " +
                          record_name_ + " with at most " + std::to_string(fields_read_) + " elements";
        if (!path_.empty()) msg = path_ + ": " + msg;
        return Error("json_invalid_length", std::move(msg));
    }
    return ok_status();
}

Error JsonReader::field_error(std::string_view key, std::string code, std::string_view message) const {
    return Error(std::move(code), child_path(key) + ": " + std::string(message));
}

Error JsonReader::wrong_type(std::string_view key, const Json& v, std::string_view expected) const {
    return field_error(key, "json_wrong_type",
                       "invalid type: " + quoted_for_message(v) + ", expected " + std::string(expected));
}

Status JsonReader::convert_field(std::string_view key, const Json& v, std::string& out) const {
    // As in the other conversions, out is written after the checks have passed, so a failed read
    // leaves it as it was.
    if (!v.is_string()) return wrong_type(key, v, "a string");
    out = v.get_ref<const std::string&>();
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, bool& out) const {
    if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
    out = v.get<bool>();
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, std::int64_t& out) const {
    // Unsigned comes first because is_number_integer is true for unsigned values as well;
    // 9223372036854775808 would otherwise reach the signed get and turn negative.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong_type(key, v, "i64");
        }
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return ok_status();
    }
    if (!v.is_number_integer()) return wrong_type(key, v, "i64");
    out = v.get<std::int64_t>();
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, int& out) const {
    std::int64_t wide = 0;
    // The inner i64 error is dropped and replaced, so 3000000000 and a string are both reported
    // with "expected i32".
    if (!convert_field(key, v, wide).ok() || wide < std::numeric_limits<int>::min() ||
        wide > std::numeric_limits<int>::max()) {
        return wrong_type(key, v, "i32");
    }
    out = static_cast<int>(wide);
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, std::uint64_t& out) const {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return ok_status();
    }
    // A non-negative value can be stored as signed when the tree was built in code from an int
    // instead of parsed.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return ok_status();
    }
    return wrong_type(key, v, "u64");
}

Status JsonReader::convert_field(std::string_view key, const Json& v, double& out) const {
    // Whole numbers are accepted too; above 2^53 they may round, so 9007199254740993 reads as
    // 9007199254740992.
    if (!v.is_number()) return wrong_type(key, v, "f64");
    out = v.get<double>();
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, Decimal& out) const {
    // A JSON number such as 0.1 is refused, as the parser has already rounded it to a double; the
    // digits must come as a string. Errors of Decimal::parse keep their code and gain the field
    // path.
    if (!v.is_string()) return wrong_type(key, v, "a string");
    auto d = Decimal::parse(v.get_ref<const std::string&>());
    if (!d.ok()) return field_error(key, d.error().code(), d.error().message());
    out = *d;
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, Json& out) const {
    out = v;
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, std::vector<std::string>& out) const {
    if (!v.is_array()) return wrong_type(key, v, "a sequence");
    std::vector<std::string> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
            // The index goes into the key, so a bad third item of tags is reported as tags[2].
            return wrong_type(std::string(key) + "[" + std::to_string(i) + "]", v[i], "a string");
        }
        items.push_back(v[i].get<std::string>());
    }
    out = std::move(items);
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v, std::vector<Json>& out) const {
    if (!v.is_array()) return wrong_type(key, v, "a sequence");
    out.assign(v.begin(), v.end());
    return ok_status();
}

Status JsonReader::convert_field(std::string_view key, const Json& v,
                                 std::map<std::string, std::string>& out) const {
    if (!v.is_object()) return wrong_type(key, v, "a map");
    std::map<std::string, std::string> items;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) {
            return wrong_type(std::string(key) + "." + it.key(), it.value(), "a string");
        }
        items[it.key()] = it.value().get<std::string>();
    }
    out = std::move(items);
    return ok_status();
}

Result<JsonReader> JsonReader::required_record(std::string_view key, std::string record_name) {
    const Json* v = nullptr;
    KV_TRY_STATUS(next_field(key, v));
    if (v == nullptr) return missing(key).error();
    // null is refused whatever refuse_null_ says. Testing the type here gives json_wrong_type with
    // the field's path, before make would answer json_not_record.
    if (v->is_null() || (!v->is_object() && !v->is_array())) {
        return wrong_type(key, *v, "struct " + record_name);
    }
    return make(v, doc_, child_path(key), child_pointer(key), std::move(record_name), refuse_null_);
}

Result<std::optional<JsonReader>> JsonReader::optional_record(std::string_view key, std::string record_name) {
    const Json* v = nullptr;
    KV_TRY_STATUS(next_field(key, v));
    // null counts as absent unless refuse_null_ is set, in which case it falls through to the type
    // error below.
    if (v == nullptr || (v->is_null() && !refuse_null_)) return std::optional<JsonReader>();
    if (!v->is_object() && !v->is_array()) return wrong_type(key, *v, "struct " + record_name);
    KV_TRY(JsonReader r, make(v, doc_, child_path(key), child_pointer(key), std::move(record_name), refuse_null_));
    return std::optional<JsonReader>(std::move(r));
}

Result<std::vector<JsonReader>> JsonReader::record_list(std::string_view key, std::string record_name,
                                                        bool required) {
    const Json* v = nullptr;
    KV_TRY_STATUS(next_field(key, v));
    // Absent and null differ for a required list: absent gives the missing error, null goes on to
    // the type error. An optional list reads as empty in both cases, unless refuse_null_ makes
    // null an error.
    if (v == nullptr || (v->is_null() && !refuse_null_ && !required)) {
        if (required && v == nullptr) return missing(key).error();
        return std::vector<JsonReader>();
    }
    if (!v->is_array()) return wrong_type(key, *v, "a sequence");
    // Items get this pointer plus "/0", "/1" and so on, as in DocumentBuilder::slot, so repeated
    // keys inside an item can be found. One bad item fails the whole list.
    const std::string list_pointer = child_pointer(key);
    std::vector<JsonReader> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        KV_TRY(JsonReader r, make(&(*v)[i], doc_, child_path(key) + "[" + std::to_string(i) + "]",
                                  list_pointer + "/" + std::to_string(i), record_name, refuse_null_));
        out.push_back(std::move(r));
    }
    return out;
}

// NaN and infinities have no JSON form; turning them into null here keeps the tree in step with
// what append_double would write.
Json json_number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace korvanel
