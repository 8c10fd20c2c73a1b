// The reader, writer and validator a document table drives
// (core/document_table.h). Nested records and lists are handed to the
// document's own code through a callback at their place in the table.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/document_table.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"

namespace korvanel::document {

// The shared reader skips keys it does not know; a tabled record refuses them.
template <class Record>
Status refuse_unknown_keys(const JsonReader& reader, std::string_view record, Table<Record> table) {
    if (!reader.value().is_object()) return ok_status();
    for (const auto& [key, _] : reader.value().items()) {
        bool known = false;
        for (const auto& f : table) known = known || f.key == key;
        if (known) continue;
        std::string expected;
        for (const auto& f : table) {
            if (!expected.empty()) expected += ", ";
            expected += "`" + std::string(f.key) + "`";
        }
        std::string path = reader.path().empty() ? key : reader.path() + "." + key;
        return Error("json_unknown_field", path + ": unknown field `" + key + "` in " + std::string(record) +
                                               ", expected one of " + expected);
    }
    return ok_status();
}

// "#" and six hexadecimal digits, any case.
constexpr bool is_hex_color(std::string_view v) {
    if (v.size() != 7 || v[0] != '#') return false;
    for (char c : v.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

template <class Record>
constexpr bool is_word(const Field<Record>& f, std::string_view v) {
    for (auto w : f.words)
        if (w == v) return true;
    return false;
}

// Reads every field of `table` into `out` in table order (the order of the
// positional form); `nested(field)` reads a record or list field.
template <class Record, class Nested>
Status read_fields(JsonReader& r, Table<Record> table, Record& out, Nested&& nested) {
    for (const auto& f : table) {
        Status status = std::visit(
            [&](auto member) -> Status {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, std::monostate>) {
                    return nested(f);
                } else if constexpr (std::is_same_v<M, std::uint8_t Record::*> ||
                                     std::is_same_v<M, std::uint32_t Record::*>) {
                    using T = std::remove_reference_t<decltype(out.*member)>;
                    std::uint64_t wide = out.*member;
                    KV_TRY_STATUS(r.optional(f.key, wide));
                    if (wide > std::numeric_limits<T>::max())
                        return r.field_error(f.key, "json_wrong_type",
                                             "integer out of range for u" + std::to_string(sizeof(T) * 8));
                    out.*member = static_cast<T>(wide);
                    return ok_status();
                } else if constexpr (std::is_same_v<M, std::string Record::*>) {
                    if (f.fresh_id_when_absent && !f.required) {
                        std::optional<std::string> id;
                        KV_TRY_STATUS(r.optional(f.key, id));
                        out.*member = id ? std::move(*id) : new_uuid_v4();
                        return ok_status();
                    }
                    KV_TRY_STATUS(f.required ? r.required(f.key, out.*member) : r.optional(f.key, out.*member));
                    // A word retired from the list reads as its first word,
                    // which the checks then take.
                    if (f.kind == Kind::word && f.unknown_word_is_first && !f.words.empty() && !is_word(f, out.*member))
                        out.*member = std::string(f.words.front());
                    return ok_status();
                } else if constexpr (std::is_same_v<M, std::optional<std::string> Record::*>) {
                    return r.optional(f.key, out.*member);
                } else {
                    return f.required ? r.required(f.key, out.*member) : r.optional(f.key, out.*member);
                }
            },
            f.member);
        KV_TRY_STATUS(status);
    }
    return ok_status();
}

// Writes every field in table order; `nested(field)` answers the value of a
// record or list field.
template <class Record, class J = OrderedJson, class Nested>
J write_fields(Table<Record> table, const Record& in, Nested&& nested) {
    J o = J::object();
    for (const auto& f : table) {
        std::visit(
            [&](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, std::monostate>)
                    o[std::string(f.key)] = nested(f);
                else if constexpr (std::is_same_v<M, std::optional<std::string> Record::*>)
                    o[std::string(f.key)] = in.*member ? J(*(in.*member)) : J(nullptr);
                else
                    o[std::string(f.key)] = in.*member;
            },
            f.member);
    }
    return o;
}

// Whether a text keeps a text field's length and shape.
template <class Record>
bool text_within_bounds(const Field<Record>& f, std::string_view v) {
    const std::string trimmed = f.trimmed ? text::trim_unicode(v) : std::string();
    const std::string_view counted = f.trimmed ? std::string_view(trimmed) : v;
    const double length =
        static_cast<double>(f.length == Length::code_points ? text::code_point_count(counted) : counted.size());
    if (length < f.min || length > f.max) return false;
    if (f.no_control && text::has_control_character(v)) return false;
    switch (f.shape) {
    case Shape::any: return true;
    case Shape::not_blank: return !text::trim_unicode(v).empty();
    case Shape::hex_color: return (v.empty() && f.min == 0) || is_hex_color(v);
    case Shape::identifier:
        for (char c : v)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                return false;
        return true;
    case Shape::file_name:
        return v.find_first_of("/\\") == std::string_view::npos && !text::has_control_character(v);
    }
    return true;
}

// Whether a field's value keeps its bounds. Record and list fields have no
// member and always pass here.
template <class Record>
bool within_bounds(const Field<Record>& f, const Record& in) {
    return std::visit(
        [&](auto member) -> bool {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, bool Record::*>) {
                return true;
            } else if constexpr (std::is_same_v<M, std::optional<std::string> Record::*>) {
                return !(in.*member) || text_within_bounds(f, *(in.*member));
            } else if constexpr (std::is_same_v<M, std::string Record::*>) {
                const std::string& v = in.*member;
                if (f.kind == Kind::word) return is_word(f, v);
                return text_within_bounds(f, v);
            } else {
                const double v = static_cast<double>(in.*member);
                return std::isfinite(v) && v >= f.min && v <= f.max;
            }
        },
        f.member);
}

// The refusal of a field that breaks its bounds.
template <class Record>
Error refusal(const Field<Record>& f) {
    return f.message.empty() ? Error::coded(f.code) : Error(std::string(f.code), std::string(f.message));
}

// Refuses when `in` breaks the bounds of `f`.
template <class Record>
Status check_field(const Field<Record>& f, const Record& in) {
    if (!within_bounds(f, in)) return refusal(f);
    return ok_status();
}

// Refuses with the code of the first field that breaks its bounds, taking
// the refusals in `order` (each a code, or a message where fields that share
// a code are refused with different sentences) and, within one, the fields
// in table order: the order is part of the answer, as only the first refusal
// is given. A unique field's value is added to `seen` and refused when
// already there.
template <class Record>
Status check_fields(Table<Record> table, std::span<const std::string_view> order, const Record& in,
                    std::unordered_set<std::string_view>* seen = nullptr) {
    for (auto code : order) {
        for (const auto& f : table) {
            if (f.code != code && (f.message.empty() || f.message != code)) continue;
            if (!within_bounds(f, in)) return refusal(f);
            if (f.unique && seen != nullptr) {
                if (const auto* member = std::get_if<std::string Record::*>(&f.member);
                    member != nullptr && !seen->insert(in.**member).second)
                    return refusal(f);
            }
        }
    }
    return ok_status();
}

}  // namespace korvanel::document
