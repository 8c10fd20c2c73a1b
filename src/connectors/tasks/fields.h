// Field rules shared by every platform mapper (loosely typed JSON in, plain
// values out), the seen-id caches, and the small decisions kept beside the
// task kit. All are pure except SeenIdCache, which one task owns.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/decimal.h"
#include "core/json.h"
#include "core/time.h"

namespace korvanel::connectors {

// Number: its JSON decimal text; string: trimmed, none when empty; else none.
std::optional<std::string> json_value_text(const Json* value);
// The member `key` of an object; none when `object` is no object or lacks it.
const Json* json_member(const Json& object, std::string_view key);
// The same, only when that member is itself an object.
const Json* json_object_member(const Json& object, std::string_view key);
// json_value_text of the member `key`.
std::optional<std::string> json_member_text(const Json& object, std::string_view key);
// Compact JSON with every object's members sorted by key.
std::string canonical_json_text(const Json& value);

namespace tasks {

std::optional<std::string> first_string_field(const Json& object, std::initializer_list<std::string_view> aliases);
// A positive count that fits a signed 64-bit integer (integer or plain digit text).
std::optional<std::int64_t> count_field(const Json* value);
// RFC 3339 text at its full precision, or Unix seconds (|n| < 10^10) /
// milliseconds; anything else, and any instant outside the years 0000..9999,
// gives now. The connectors' one reading of a peer's event time, into the
// wide time the engine records: keep it there, since the nanosecond instant
// ends in 1677 and 2262 and would carry a date past those ends to another
// century without a word.
time::WideTime parse_event_time(const Json* value);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string json_digest(const Json& value);

// A bounded set of ids: the oldest is forgotten first; a repeat does not refresh it.
class SeenIdCache {
public:
    static constexpr std::size_t kSmall = 4096;
    static constexpr std::size_t kLarge = 16384;
    explicit SeenIdCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    // True when the id was new (and is now remembered).
    bool remember(const std::string& id);
    bool contains(const std::string& id) const { return set_.count(id) != 0; }
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_;
    std::unordered_set<std::string> set_;
    std::deque<std::string> order_;
};

namespace streamelements {
std::optional<std::string> message_id(const std::optional<std::string>& carried, const Json& message);
bool youtube_raw_event_kind(const std::optional<std::string_view>& event_type);
}  // namespace streamelements

// Helpers other features call.
std::optional<std::string> find_sticker_image(const Json& value, std::uint32_t depth, std::uint32_t& budget,
                                              const std::unordered_map<std::string, std::string>* table = nullptr);

}  // namespace tasks
}  // namespace korvanel::connectors
