/*
 * Turns loosely typed JSON from platform payloads into plain values, and remembers ids that have
 * been seen. The member lookups return pointers into the caller's JSON, and the text, count and
 * time readers accept such a pointer or null, so a lookup can be passed straight to a reader with
 * no check between. Counts and texts that can't be read come back as none, while an unreadable
 * time becomes the current time. Digests rest on the key-sorted text. Apart from the id cache,
 * nothing here keeps state between calls, though the sticker search draws down a budget that its
 * caller owns.
 */
#include "connectors/tasks/fields.h"

#include <algorithm>
#include <limits>

#include "core/crypto.h"
#include "core/text.h"

namespace korvanel::connectors {

// The pointer leads into `object` itself, so it is good only while that JSON lives unchanged. A
// member holding JSON null gives a non-null pointer, unlike a missing member; json_value_text
// answers none for both.
const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* json_object_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v && v->is_object() ? v : nullptr;
}

std::optional<std::string> json_member_text(const Json& object, std::string_view key) {
    return json_value_text(json_member(object, key));
}

// Numbers and texts meet in one form: 5 and " 5 " both give "5", so an id compares equal whichever
// way a peer sends it. Booleans, null, arrays and objects give none.
std::optional<std::string> json_value_text(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return write_sorted(*value);
    if (value->is_string()) {
        std::string t = text::trim_unicode(value->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

std::string canonical_json_text(const Json& value) { return write_sorted(value); }

namespace tasks {

namespace {

// Expects ASCII digits with the sign already taken off; both callers check that and rule out empty
// text, which would read as 0 here.
std::optional<std::int64_t> parse_i64(std::string_view digits, bool negative) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently and a
        // huge number would come out as a small one.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    const std::uint64_t max = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (v > max) return std::nullopt;
    // The lowest value is returned by name, since its magnitude doesn't fit the signed type and
    // can't be negated there.
    if (negative) return v == max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

}  // namespace

// The order of the aliases is their priority, but a member without usable text doesn't end the
// search: for {"id": " ", "uid": 7} and the aliases "id", "uid" the result is "7".
std::optional<std::string> first_string_field(const Json& object, std::initializer_list<std::string_view> aliases) {
    if (!object.is_object()) return std::nullopt;
    for (auto key : aliases) {
        auto it = object.find(std::string(key));
        if (it == object.end()) continue;
        if (auto t = json_value_text(&*it)) return t;
    }
    return std::nullopt;
}

std::optional<std::int64_t> count_field(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // Unsigned values are taken first so that one above the signed maximum is refused here instead
    // of being converted to a signed number.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v == 0 || v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
    }
    if (value->is_string()) {
        const std::string t = text::trim_unicode(value->get_ref<const std::string&>());
        // A leading zero rules out "0" and also padded forms such as "007"; signs and decimal
        // points fail the digit test, so "+5" and "5.0" give none.
        if (t.empty() || !text::all_ascii_digits(t) || t[0] == '0') return std::nullopt;
        return parse_i64(t, false);
    }
    return std::nullopt;
}

// Falls back step by step: RFC 3339 text, then whole-number text with an optional sign, then a
// JSON integer. Text is not trimmed, so digits with blanks around them give now, as does a number
// with a fraction.
time::WideTime parse_event_time(const Json* value) {
    const time::WideTime now = time::now_utc();
    if (value == nullptr) return now;
    std::optional<std::int64_t> n;
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        // A four-digit year can still leave 0000..9999 through its offset.
        if (auto t = time::parse_rfc3339_wide(s); t.ok()) return time::is_storable(*t) ? *t : now;
        std::string_view digits = s;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (!digits.empty() && text::all_ascii_digits(digits)) n = parse_i64(digits, negative);
    } else if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) n = static_cast<std::int64_t>(v);
    } else if (value->is_number_integer()) {
        n = value->get<std::int64_t>();
    }
    if (!n) return now;
    constexpr std::int64_t kSecondsBound = 10'000'000'000;
    // Size alone tells the units apart: 1700000000 is taken as seconds and becomes 1700000000000,
    // while 1700000000000 is already milliseconds and stays. The bound also keeps the
    // multiplication by 1000 far from overflow.
    const std::int64_t ms = *n > -kSecondsBound && *n < kSecondsBound ? *n * 1000 : *n;
    const time::WideTime t = time::from_unix_millis(ms);
    return time::is_storable(t) ? t : now;
}

// {"b":1,"a":2} and {"a":2,"b":1} share a digest because keys are sorted first; the order of array
// elements still counts.
std::string json_digest(const Json& value) { return crypto::sha256_hex(canonical_json_text(value)); }

// Keeps `set_` and `order_` holding the same ids, one for lookup and one for age. With capacity 2,
// the calls a, b, a, c return true, true, false, true; c pushes out a, so a later a counts as new
// again.
bool SeenIdCache::remember(const std::string& id) {
    if (set_.count(id) != 0) return false;
    if (order_.size() >= capacity_) {
        // The set entry must go first, while the front of the queue still names the id to forget.
        set_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(id);
    set_.insert(id);
    return true;
}

namespace streamelements {

// A carried id wins as it stands, even when empty; only without one is the "id" inside the
// message's "data" object read, as number or text.
std::optional<std::string> message_id(const std::optional<std::string>& carried, const Json& message) {
    if (carried) return carried;
    if (!message.is_object()) return std::nullopt;
    auto data = message.find("data");
    if (data == message.end() || !data->is_object()) return std::nullopt;
    auto id = data->find("id");
    return id == data->end() ? std::nullopt : json_value_text(&*id);
}

bool youtube_raw_event_kind(const std::optional<std::string_view>& event_type) {
    constexpr std::string_view kKinds[] = {"superChatEvent",          "newSponsorEvent",
                                           "superStickerEvent",       "membershipGiftingEvent",
                                           "memberMilestoneChatEvent", "giftMembershipReceivedEvent"};
    return event_type && std::find(std::begin(kKinds), std::end(kKinds), *event_type) != std::end(kKinds);
}

}  // namespace streamelements

// Depth-first search that returns the first table hit. Each visited value, scalars included, costs
// one unit of `budget`, which is shared by reference across all branches: with 3 units, [[1,2],{}]
// spends them on the outer array, the inner array and the 1, leaving 2 and {} unvisited. Started
// at depth 0, it looks at levels 0 to 7.
std::optional<std::string> find_sticker_image(const Json& value, std::uint32_t depth, std::uint32_t& budget,
                                              const std::unordered_map<std::string, std::string>* table) {
    if (depth >= 8 || budget == 0) return std::nullopt;
    --budget;
    if (value.is_object()) {
        // An object's own sticker id is tried before its members are searched. An id that is too
        // long or not in the table doesn't stop the search below it.
        for (const char* key : {"stickerId", "sticker_id"}) {
            auto it = value.find(key);
            if (it == value.end() || !it->is_string() || table == nullptr) continue;
            const auto& id = it->get_ref<const std::string&>();
            if (id.size() > 128) continue;
            if (auto hit = table->find(id); hit != table->end()) return hit->second;
        }
        for (const auto& [key, member] : value.items()) {  // Json keeps keys in byte order
            if (auto found = find_sticker_image(member, depth + 1, budget, table)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (auto found = find_sticker_image(element, depth + 1, budget, table)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace tasks
}  // namespace korvanel::connectors
