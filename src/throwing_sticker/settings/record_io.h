// The readers and ordered writers of the settings records, shared by the
// settings document and the messages that embed records. Internal to the
// feature's settings folder.
#pragma once

#include "core/json.h"
#include "throwing_sticker/settings/records.h"
#include "throwing_sticker/settings/settings.h"
#include "throwing_sticker/settings/strict_reader.h"

namespace korvanel::throwing_sticker::settings {

Status read_value(const Json& v, const Place& p, Point& out);
Status read_value(const Json& v, const Place& p, Frame& out);
Status read_value(const Json& v, const Place& p, Binding& out);
Status read_value(const Json& v, const Place& p, ObsBinding& out);
Status read_value(const Json& v, const Place& p, Region& out);
Status read_value(const Json& v, const Place& p, Geometry& out);
Status read_value(const Json& v, const Place& p, GeometryTarget& out);
Status read_value(const Json& v, const Place& p, ImpactEffect& out);
Status read_value(const Json& v, const Place& p, BodyReaction& out);
Status read_value(const Json& v, const Place& p, ImpactSound& out);
Status read_value(const Json& v, const Place& p, ImpactSoundPreset& out);
Status read_value(const Json& v, const Place& p, PaidEmojiSettings& out);
Status read_value(const Json& v, const Place& p, EmojiSettings& out);
Status read_value(const Json& v, const Place& p, CommandAudience& out);
Status read_value(const Json& v, const Place& p, Command& out);
Status read_value(const Json& v, const Place& p, ChatSettings& out);
Status read_value(const Json& v, const Place& p, AmountRule& out);

// A count of objects (a command's, an amount rule's, the test throw's) is one
// byte in the record. A larger whole number is still a count out of its
// bounds, not a malformed document: it is refused with the sentence the
// settings check refuses 13 with, under the code `refusal`, before it is
// narrowed. Other values that do not read are the reader's own refusals.
Status read_count(const RecordReader& r, std::size_t i, bool required, std::string_view refusal, std::uint8_t& out);

// Declaration order, for the compact text form.
OrderedJson ordered(const Point& v);
OrderedJson ordered(const Frame& v);
OrderedJson ordered(const Binding& v);
OrderedJson ordered(const ObsBinding& v);
OrderedJson ordered(const Region& v);
OrderedJson ordered(const ImpactEffect& v);
OrderedJson ordered(const BodyReaction& v);
OrderedJson ordered(const ImpactSound& v);
OrderedJson ordered(const PaidEmojiSettings& v);
OrderedJson ordered(const EmojiSettings& v);
OrderedJson ordered(const Command& v);
OrderedJson ordered(const ChatSettings& v);
OrderedJson ordered(const AmountRule& v);
OrderedJson ordered(const AvatarProfile& v);
OrderedJson ordered(const ThrowingStickerSettings& v);

template <class T>
OrderedJson ordered_list(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(ordered(item));
    return out;
}

// The same value with every object's keys in byte order.
Json sorted_copy(const OrderedJson& value);

// Parses `text` (nothing may follow) and reads it with `read`.
template <class T>
Result<T> read_text_as(std::string_view text, std::size_t max_depth = 64) {
    KV_TRY(JsonDocument doc, parse_json_document(text, max_depth));
    T out{};
    KV_TRY_STATUS(read_value(doc.value, root_of(doc), out));
    return out;
}

}  // namespace korvanel::throwing_sticker::settings
