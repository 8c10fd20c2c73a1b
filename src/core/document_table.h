// A stored document's fields as one table: for each field its JSON key, the
// member it fills, its kind, its bounds or allowed words, and the code the
// program refuses it with. The document's reader, writer and validator walk
// the table (core/document_table_json.h), and the front end's copy of the
// bounds and codes is generated from the same table at build time
// (src/main/tools/document_rules_ts.cpp), so a bound lives once.
//
// This header holds only the table's types: the generator includes it, and
// the feature tables, without the JSON kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"

namespace korvanel::document {

enum class Kind : std::uint8_t {
    boolean,
    integer,  // a whole number in [min, max]
    number,   // a finite number in [min, max]
    text,     // UTF-8 of min..max bytes or code points (`length`); an absent optional text passes
    word,     // one of `words`
    record,   // a nested record; the document's own code reads and checks it
    list,     // a list of at most `max` records; the document's own code reads the records
};

// How a text's length is counted.
enum class Length : std::uint8_t { bytes, code_points };

// What a text may hold beyond its length.
enum class Shape : std::uint8_t {
    any,
    // Not only white space.
    not_blank,
    // "#" and six hexadecimal digits, any case; empty too when min is 0.
    hex_color,
    // A media library file name: no path separator ('/' or '\') and no
    // control character, so it can never name a file outside the library.
    file_name,
    // ASCII letters, digits, '_' and '-'.
    identifier,
};

// The member a field fills. Nested records and lists have none: the
// document's reader and writer hand them to their own code at the field's
// place, which keeps the order a positional (array) form is read in.
template <class Record>
using Member = std::variant<std::monostate, bool Record::*, std::uint8_t Record::*, std::uint32_t Record::*,
                            std::uint64_t Record::*, std::int32_t Record::*, std::int64_t Record::*,
                            double Record::*, std::string Record::*, std::optional<std::string> Record::*>;

template <class Record>
struct Field {
    std::string_view key;
    Kind kind = Kind::boolean;
    Member<Record> member{};
    // The refusal's code when the value breaks the bounds, and its message
    // (the code itself when empty).
    std::string_view code{};
    std::string_view message{};
    // integer, number: inclusive bounds; text: bytes; list: records (max only).
    double min = 0;
    double max = 0;
    std::span<const std::string_view> words{};
    Length length = Length::bytes;
    // The length counts the text without its leading and trailing white space.
    bool trimmed = false;
    Shape shape = Shape::any;
    bool no_control = false;
    // A word the list does not hold reads, and is kept, as the first word
    // instead of being refused (a name retired from the list).
    bool unknown_word_is_first = false;
    // No two records of one list may hold the same value.
    bool unique = false;
    // Absent in a read document: a fresh UUID rather than the default.
    bool fresh_id_when_absent = false;
    // Absent in a read document: refused rather than the default.
    bool required = false;
};

template <class Record>
using Table = std::span<const Field<Record>>;

// A refusal: its stable code, which the answer carries and the page keys
// its own words on, and the program's sentence, which the answer carries as
// its message.
struct Refusal {
    std::string_view code;
    std::string_view sentence;
};

inline Error refused(const Refusal& refusal) { return Error(std::string(refusal.code), std::string(refusal.sentence)); }

// A whole number written with a separator after every three digits from the
// right, as a sentence writes a large bound ("4.000" in Vietnamese).
struct Grouped {
    std::int64_t value;
    char separator;
};
constexpr Grouped grouped(std::int64_t value, char separator = '.') { return Grouped{value, separator}; }

// Whether a list of `size` records fits its field's bound (`max`): the
// readers check a list's length before they walk it.
template <class Record>
constexpr bool list_fits(const Field<Record>& f, std::size_t size) {
    return static_cast<double>(size) <= f.max;
}

// The field of `table` under `key`, at compile time: a key the table does not
// name fails the build.
template <class Record>
consteval const Field<Record>& field(Table<Record> table, std::string_view key) {
    for (const auto& f : table)
        if (f.key == key) return f;
    throw "no such field";
}

// Whether `sentence` holds the phrase made of `parts` (texts, whole numbers
// written in decimal digits, and grouped() ones). A refusal sentence that restates a
// bound is checked with it beside the table, so a bound changed without its
// sentence fails the build.
template <class... Parts>
consteval bool names(std::string_view sentence, const Parts&... parts) {
    char phrase[128]{};
    std::size_t size = 0;
    auto put = [&](char c) {
        if (size == sizeof phrase) throw "phrase too long";
        phrase[size++] = c;
    };
    auto add_whole = [&](std::int64_t whole, char separator) {
        if (whole < 0) throw "not a whole number";
        char digits[20]{};
        int count = 0;
        for (auto rest = whole; count == 0 || rest > 0; rest /= 10)
            digits[count++] = static_cast<char>('0' + rest % 10);
        while (count > 0) {
            put(digits[--count]);
            if (separator != 0 && count > 0 && count % 3 == 0) put(separator);
        }
    };
    auto add = [&](const auto& part) {
        using P = std::remove_cvref_t<decltype(part)>;
        if constexpr (std::is_same_v<P, Grouped>) {
            add_whole(part.value, part.separator);
        } else if constexpr (std::is_arithmetic_v<P>) {
            const auto whole = static_cast<std::int64_t>(part);
            if (static_cast<double>(whole) != static_cast<double>(part)) throw "not a whole number";
            add_whole(whole, 0);
        } else {
            for (char c : std::string_view(part)) put(c);
        }
    };
    (add(parts), ...);
    return sentence.find(std::string_view(phrase, size)) != std::string_view::npos;
}

}  // namespace korvanel::document
