// The JSON forms of the alert settings document: the lenient reader and the
// two writers (field order for stored text and route bodies, sorted keys for
// realtime payloads).
#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "alerts/settings.h"
#include "alerts/settings_table.h"
#include "core/document_table_json.h"
#include "core/json.h"

namespace korvanel::alerts {

namespace {

// Converts the alert settings structs to and from JSON by walking the field tables, so that
// reading and writing agree on names and order. Reading goes from settings to profile to variants
// to variant: a record is filled with defaults first, then overwritten by the keys that are
// present, and the first failure ends the whole read. Two strings go down with the values, a
// dotted path for the messages and a JSON pointer for finding keys the parser saw twice. The
// writers share templates whose JSON type J decides between field order and sorted keys.
std::string pointer_token(std::string_view key) {
    std::string out = "/";
    for (const char c : key) {
        // JSON Pointer escaping: the key "a/b" gives "/a~1b". Unescaped, the slash would read as
        // another level and the pointer could fail to match the one recorded for a duplicate.
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// How the reader's messages name a value.
std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

// One reading pass over a parsed value; `doc` tells which keys were given
// twice when the value came from text.
class Reader {
public:
    explicit Reader(const JsonDocument* doc) : doc_(doc) {}

    // A record's fields in writing order; each reads its value into place.
    using Read = std::function<Status(const Json&, const std::string&, const std::string&)>;
    struct Field {
        std::string_view key;
        Read read;
    };

    // A tabled record's fields, each reading into its member of `out`; a
    // record or map field reads through `nested(field)`.
    template <class Record, class Nested>
    static std::vector<Field> table_fields(document::Table<Record> table, Record& out, Nested nested) {
        // The callbacks refer to the record in `out`, so the list must not outlive it; the callers
        // below use it up within their own call.
        std::vector<Field> fields;
        for (const auto& f : table) {
            // The member pointer's type picks the reader, not the row's kind or bounds: a word
            // field such as queueMode is read as a plain string, and a number is checked against
            // its type's range alone.
            Read read = std::visit(
                [&](auto member) -> Read {
                    using M = decltype(member);
                    if constexpr (std::is_same_v<M, std::monostate>) {
                        return nested(f);
                    } else if constexpr (std::is_same_v<M, bool Record::*>) {
                        // bool is an integral type in C++, so it has to be matched before the
                        // integer branch below.
                        return [&out, member](const Json& x, const std::string& p, const std::string&) {
                            return boolean(x, p, out.*member);
                        };
                    } else if constexpr (std::is_integral_v<std::remove_reference_t<decltype(out.*member)>>) {
                        using T = std::remove_reference_t<decltype(out.*member)>;
                        // The reader's type names, as its messages give them ("expected u32").
                        const std::string_view type_name = std::is_same_v<T, std::uint8_t>    ? "u8"
                                                           : std::is_same_v<T, std::uint32_t> ? "u32"
                                                           : std::is_same_v<T, std::uint64_t> ? "u64"
                                                           : std::is_same_v<T, std::int32_t>  ? "i32"
                                                                                              : "i64";
                        return [&out, member, type_name](const Json& x, const std::string& p, const std::string&) {
                            return integer(x, p, out.*member, type_name);
                        };
                    } else if constexpr (std::is_same_v<M, std::optional<std::string> Record::*>) {
                        return [&out, member](const Json& x, const std::string& p, const std::string&) {
                            return optional_string(x, p, out.*member);
                        };
                    } else if constexpr (std::is_same_v<M, std::string Record::*>) {
                        if (f.unknown_word_is_first) {
                            // Never refused, whatever its type: a retired name reads as the first.
                            return [&out, member, &f](const Json& x, const std::string&, const std::string&) {
                                // is_string must be tested first, as get_ref throws on another
                                // type. With the palettes, 5 and "neon" both become "auto".
                                const bool known = x.is_string() && document::is_word(f, x.get_ref<const std::string&>());
                                out.*member = known ? x.get<std::string>() : std::string(f.words.front());
                                return ok_status();
                            };
                        }
                        return [&out, member](const Json& x, const std::string& p, const std::string&) {
                            return string(x, p, out.*member);
                        };
                    } else {
                        return [&out, member](const Json& x, const std::string& p, const std::string&) -> Status {
                            if (!x.is_number()) return fail(p, "invalid type: " + describe(x) + ", expected f64");
                            out.*member = x.get<double>();
                            return ok_status();
                        };
                    }
                },
                f.member);
            fields.push_back({f.key, std::move(read)});
        }
        return fields;
    }

    // Reads an array by position and an object by name. Fields the input leaves out are not
    // touched, so the caller must have put the defaults in place before.
    Status record(const Json& v, const std::string& path, const std::string& pointer, std::string_view name,
                  const std::vector<Field>& fields) {
        if (v.is_array()) {
            // A shorter array is accepted and its missing tail keeps the defaults; a tenth element
            // for the nine-field variant is refused.
            if (v.size() > fields.size()) {
                return fail(path, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(name) +
                                      " with " + std::to_string(fields.size()) + " elements");
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                KV_TRY_STATUS(fields[i].read(v[i], join(path, fields[i].key), pointer + "/" + std::to_string(i)));
            }
            return ok_status();
        }
        if (!v.is_object()) return fail(path, "invalid type: " + describe(v) + ", expected " + std::string(name));
        // Compares the exact pointer, so a repeat deeper down is left to the record that holds it.
        // A repeated key is refused even when no field has that name.
        if (doc_ != nullptr) {
            for (const auto& d : doc_->duplicates) {
                if (d.object_pointer == pointer) return fail(path, "duplicate field `" + d.key + "`");
            }
        }
        // Going through the fields rather than the input skips unknown keys, and of several bad
        // values the first in table order is the one reported.
        for (const auto& f : fields) {
            const auto it = v.find(f.key);
            if (it == v.end()) continue;
            KV_TRY_STATUS(f.read(*it, join(path, f.key), pointer + pointer_token(f.key)));
        }
        return ok_status();
    }

    static Status boolean(const Json& v, const std::string& path, bool& out) {
        if (!v.is_boolean()) return fail(path, "invalid type: " + describe(v) + ", expected a boolean");
        out = v.get<bool>();
        return ok_status();
    }
    static Status string(const Json& v, const std::string& path, std::string& out) {
        if (!v.is_string()) return fail(path, "invalid type: " + describe(v) + ", expected a string");
        out = v.get<std::string>();
        return ok_status();
    }
    static Status optional_string(const Json& v, const std::string& path, std::optional<std::string>& out) {
        // Null clears the id, while a missing key keeps the default one; a value of another type
        // fails before `out` is changed.
        if (v.is_null()) {
            out.reset();
            return ok_status();
        }
        std::string text;
        KV_TRY_STATUS(string(v, path, text));
        out = std::move(text);
        return ok_status();
    }
    template <typename T>
    static Status integer(const Json& v, const std::string& path, T& out, std::string_view type_name) {
        if (!v.is_number_integer()) {
            return fail(path, "invalid type: " + describe(v) + ", expected " + std::string(type_name));
        }
        bool fits = false;
        // The parser stores non-negative integers as unsigned, but a value built in code may hold
        // them as signed, so both branches check the upper bound. For u32, 4294967296 is one above
        // the maximum and is refused.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
            if (fits) out = static_cast<T>(u);
        } else {
            const auto s = v.get<std::int64_t>();
            // The s < 0 test keeps a negative number out of the unsigned cast, where -50 would
            // become huge and fail for i32. For u32, -1 already fails against the minimum 0.
            fits = s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   (s < 0 || static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
            if (fits) out = static_cast<T>(s);
        }
        if (!fits) return fail(path, "invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
        return ok_status();
    }

    Status variant(const Json& v, const std::string& path, const std::string& pointer, AlertVariant& out) {
        // Keys a variant lacks come from default_variant whatever its kind, not from the default
        // document's variant of the same kind.
        out = default_variant();
        const auto fields = table_fields<AlertVariant>(tables::kVariant, out, [](const auto&) { return Read(); });
        return record(v, path, pointer, "struct AlertVariant", fields);
    }

    // Replaces the whole set: an empty "variants" object leaves the profile with none, whereas
    // leaving the key out keeps those of fallback_profile. Unlike a record, the map cannot be
    // given as an array.
    Status variants(const Json& v, const std::string& path, const std::string& pointer, AlertVariants& out) {
        if (!v.is_object()) return fail(path, "invalid type: " + describe(v) + ", expected a map");
        // A kind given twice keeps its last value: the parsed value already did.
        out.clear();
        for (const auto& [key, value] : v.items()) {
            AlertVariant variant_value;
            KV_TRY_STATUS(variant(value, join(path, key), pointer + pointer_token(key), variant_value));
            out.insert_or_assign(key, std::move(variant_value));
        }
        return ok_status();
    }

    Status profile(const Json& v, const std::string& path, const std::string& pointer, AlertProfile& out) {
        // Overwrites the source's own defaults set by settings(): an empty "youtube" object yields
        // the fallback profile, while a document with no "youtube" key keeps the default
        // document's one.
        out = fallback_profile();
        const auto fields = table_fields<AlertProfile>(tables::kProfile, out, [&](const auto&) -> Read {
            return [this, &out](const Json& x, const std::string& p, const std::string& ptr) {
                return variants(x, p, ptr, out.variants);
            };
        });
        return record(v, path, pointer, "struct AlertProfile", fields);
    }

    Status settings(const Json& v, AlertSettings& out) {
        out = AlertSettings::defaults();
        const auto fields = table_fields<AlertSettings>(tables::kSettings, out, [&](const auto& f) -> Read {
            // The pointer is dereferenced unchecked, so profile_for_source must know the key of
            // each record row in kSettings.
            AlertProfile& field = *out.profile_for_source(f.key);
            return [this, &field](const Json& x, const std::string& p, const std::string& ptr) {
                return profile(x, p, ptr, field);
            };
        });
        // The root has an empty path and an empty pointer, which is how JSON Pointer names the
        // whole document, so a duplicate at the top level matches too.
        return record(v, "", "", "struct AlertSettings", fields);
    }

private:
    static std::string join(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }
    static Error fail(const std::string& path, const std::string& message) {
        return Error("alert_settings_unreadable", path.empty() ? message : path + ": " + message);
    }

    // Not owned; it must outlive the reader. Null means there is no list of repeated keys, and the
    // check is skipped.
    const JsonDocument* doc_;
};

template <typename J>
J variant_json(const AlertVariant& v) {
    return document::write_fields<AlertVariant, J>(tables::kVariant, v, [](const auto&) { return J(); });
}

template <typename J>
J profile_json(const AlertProfile& p) {
    return document::write_fields<AlertProfile, J>(tables::kProfile, p, [&](const auto&) {
        J variants = J::object();
        // AlertVariants is a std::map, so the kinds go in ascending even when J keeps insertion
        // order.
        for (const auto& [key, v] : p.variants) variants[key] = variant_json<J>(v);
        return variants;
    });
}

template <typename J>
J settings_json(const AlertSettings& s) {
    return document::write_fields<AlertSettings, J>(tables::kSettings, s,
                                                    [&](const auto& f) { return profile_json<J>(*s.profile_for_source(f.key)); });
}

}  // namespace

Result<AlertSettings> read_alert_settings(std::string_view text) {
    auto doc = parse_json_document(text, 128);
    if (!doc.ok()) return Error("alert_settings_unreadable", doc.error().message());
    AlertSettings out;
    KV_TRY_STATUS(Reader(&*doc).settings(doc->value, out));
    return out;
}

// A value already holds one entry per key, so there are no repeats to look up and the reader gets
// no document.
Result<AlertSettings> read_alert_settings_value(const Json& value) {
    AlertSettings out;
    KV_TRY_STATUS(Reader(nullptr).settings(value, out));
    return out;
}

std::string to_text(const AlertSettings& settings) { return write_ordered(settings_json<OrderedJson>(settings)); }
OrderedJson to_ordered_json(const AlertSettings& settings) { return settings_json<OrderedJson>(settings); }
OrderedJson to_ordered_json(const AlertVariant& variant) { return variant_json<OrderedJson>(variant); }
Json to_json(const AlertSettings& settings) { return settings_json<Json>(settings); }

}  // namespace korvanel::alerts
