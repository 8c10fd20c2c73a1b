#include "throwing_sticker/paid/paid_emoji.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "chat/emoji.h"
#include "chat/record.h"
#include "connectors/youtube_web/chat.h"
#include "core/ids.h"
#include "engine_records/money_event.h"
#include "throwing_sticker/emoji/chat_emoji.h"
#include "throwing_sticker/emoji_selection.h"
#include "throwing_sticker/output.h"

namespace korvanel::throwing_sticker::paid_emoji {

namespace {

using runtime::MoneyEventType;
using std::chrono::seconds;

constexpr auto kDetailsWait = seconds(7);  // whole seconds waited beyond this give up
constexpr std::string_view kOneCommePrefix = "onecomme:";

const Json* member_at(const Json& value, const char* pointer) {
    const Json::json_pointer p(pointer);
    return value.is_object() && value.contains(p) ? &value.at(p) : nullptr;
}

std::optional<std::string> text_at(const Json& value, const char* pointer) {
    const Json* found = member_at(value, pointer);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool true_at(const Json& value, const char* pointer) {
    const Json* found = member_at(value, pointer);
    return found != nullptr && found->is_boolean() && found->get<bool>();
}

std::int64_t whole_seconds_since(SteadyTime then, SteadyTime now) {
    return now > then ? std::chrono::duration_cast<seconds>(now - then).count() : 0;
}

// Channel emojis of a member, standard ones while includeStandard is on.
bool is_onecomme_super_chat(const runtime::MoneyEvent& event) {
    const auto& id = event.external_id;
    if (id.size() <= kOneCommePrefix.size() || !id.starts_with(kOneCommePrefix)) return false;
    return text_at(event.raw, "/data/id") == id.substr(kOneCommePrefix.size()) &&
           text_at(event.raw, "/service") == std::string("youtube") &&
           text_at(event.raw, "/data/giftType") == std::string("superchat");
}

// The whole text as a decimal integer.
std::optional<std::int64_t> integer_text(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

struct WebPaidEmojis {
    bool member = false;
    std::vector<korvanel::chat::EmojiImage> images;
};

// A super chat of the YouTube web reader whose kept renderer is the event's
// own (same id, donor channel and microsecond): its images came with it, and
// its author's membership is read from the renderer's badges.
std::optional<WebPaidEmojis> web_super_chat_emojis(const runtime::MoneyEvent& event) {
    namespace web_chat = connectors::youtube_web_chat;
    const Json* renderer = web_chat::kept_paid_message(event.raw);
    if (renderer == nullptr || !renderer->is_object()) return std::nullopt;
    if (text_at(*renderer, "/id") != event.external_id) return std::nullopt;
    const auto author = text_at(*renderer, "/authorExternalChannelId");
    if (!author || author->empty() || author->size() > 128 || event.donor.id != author) return std::nullopt;
    const auto stamp = text_at(*renderer, "/timestampUsec");
    const auto micros = stamp ? integer_text(*stamp) : std::nullopt;
    const auto occurred = std::chrono::floor<std::chrono::microseconds>(event.occurred_at).time_since_epoch().count();
    if (!micros || *micros != occurred) return std::nullopt;
    const std::string channel = text_at(event.raw, "/youtubeWeb/channelId").value_or("");
    return WebPaidEmojis{web_chat::author_flags(*renderer).member, web_chat::message_emoji_images(*renderer, channel)};
}

// A Data API super chat whose message the feed can bring: its identity
// matches the event and the feed has a channel to read.
std::optional<std::string> waiting_channel(const ThrowingStickerState& state, const StateData& data,
                                           const runtime::MoneyEvent& event) {
    const Json& raw = event.raw;
    if (text_at(raw, "/snippet/type") != std::string("superChatEvent")) return std::nullopt;
    if (text_at(raw, "/id") != event.external_id || !true_at(raw, "/authorDetails/isChatSponsor")) return std::nullopt;
    auto channel = text_at(raw, "/authorDetails/channelId");
    if (!channel || channel->empty() || channel->size() > 128 || event.donor.id != channel) return std::nullopt;
    const auto published = text_at(raw, "/snippet/publishedAt");
    if (!published) return std::nullopt;
    auto at = time::parse_rfc3339(*published);
    if (!at.ok() || emoji::message_millis(*at) != emoji::message_millis(event.occurred_at)) return std::nullopt;
    if (!data.chat_input.feed_target || !emoji::is_accepting(state, data, event.occurred_at)) return std::nullopt;
    return channel;
}

}  // namespace

void extract_paid_emojis(ThrowingStickerState& state, StateData& data, const runtime::MoneyEvent& event) {
    const auto& settings = data.settings.paid_emoji;
    const bool youtube_super_chat = event.source == "youtube" && event.type == MoneyEventType::super_chat;
    if (youtube_super_chat) {
        if (auto web = web_super_chat_emojis(event)) {
            enqueue_emoji_throw(state, data, paid_emoji_urls(web->images, web->member, settings.include_standard));
            return;
        }
    }
    if (youtube_super_chat && is_onecomme_super_chat(event)) {
        const auto images = korvanel::chat::extract_message_emojis(event.raw);
        const bool member = true_at(event.raw, "/data/isMember");
        enqueue_emoji_throw(state, data, paid_emoji_urls(images, member, settings.include_standard));
        return;
    }

    std::vector<std::string> standard;
    if (settings.include_standard) standard = korvanel::chat::find_standard_emojis(event.message.value_or(""));
    const auto channel = youtube_super_chat ? waiting_channel(state, data, event) : std::nullopt;
    if (!channel) {
        enqueue_emoji_throw(state, data, std::move(standard));
        return;
    }

    auto& m = data.chat_input;
    emoji::prune_recent(state, data);
    const MessageKey key{*channel, emoji::message_millis(event.occurred_at)};
    if (m.resolved_paid.contains(key) || m.resolved_paid.size() >= kResolvedLimit) return;
    if (m.pending_paid.size() >= kPendingLimit || m.pending_paid_images + standard.size() > kPendingImageLimit) {
        record_skip(state, data, "queue_full");
        return;
    }
    m.pending_paid_images += standard.size();
    m.pending_paid.push_back(PendingPaidEmoji{*channel, event.occurred_at, data.trigger_epochs[kPaidEmojiKind],
                                              state.clock().steady(), std::move(standard)});
    resolve_emoji_details(state, data);
    if (!m.pending_paid.empty()) emoji::arm_two_second_deadline(state, data);
}

void resolve_emoji_details(ThrowingStickerState& state, StateData& data) {
    auto& m = data.chat_input;
    const auto& s = data.settings;
    const auto now = state.clock().steady();
    auto remove_pending = [&](std::size_t i) {
        m.pending_paid_images -= std::min(m.pending_paid_images, m.pending_paid[i].standard.size());
        m.pending_paid.erase(m.pending_paid.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (std::size_t i = 0; i < m.pending_paid.size();) {
        const auto& entry = m.pending_paid[i];
        if (entry.generation != data.trigger_epochs[kPaidEmojiKind] || !s.donation_enabled || !s.paid_emoji.enabled ||
            !emoji::is_accepting(state, data, entry.sent_at)) {
            remove_pending(i);
            continue;
        }
        const MessageKey key{entry.channel_id, emoji::message_millis(entry.sent_at)};
        auto same = [&](const auto& channel, time::PreciseTime t) {
            return channel == key.first && emoji::message_millis(t) == key.second;
        };
        const auto pending_same = std::count_if(m.pending_paid.begin(), m.pending_paid.end(),
                                                [&](const PendingPaidEmoji& p) { return same(p.channel_id, p.sent_at); });
        auto is_details = [&](const EmojiDetails& d) { return d.paid && same(d.author_id, d.sent_at); };
        const auto details_same = std::count_if(m.details.begin(), m.details.end(), is_details);

        if (pending_same > 1 || details_same > 1) {
            // Two paid messages of one author in one millisecond cannot be told apart.
            for (std::size_t j = m.pending_paid.size(); j-- > 0;) {
                if (same(m.pending_paid[j].channel_id, m.pending_paid[j].sent_at)) remove_pending(j);
            }
            for (auto it = m.details.begin(); it != m.details.end();) {
                if (is_details(*it)) {
                    m.details_images -= std::min(m.details_images, it->images.size());
                    it = m.details.erase(it);
                } else {
                    ++it;
                }
            }
            record_skip(state, data, "emoji_details_unavailable");
            i = 0;  // positions moved; the entries before were all still waiting
            continue;
        }
        if (details_same == 1) {
            const auto found = std::find_if(m.details.begin(), m.details.end(), is_details);
            const auto images = std::move(found->images);
            m.details_images -= std::min(m.details_images, images.size());
            m.details.erase(found);
            remove_pending(i);
            m.resolved_paid[key] = now;
            enqueue_emoji_throw(state, data, paid_emoji_urls(images, true, s.paid_emoji.include_standard));
            continue;
        }
        if (whole_seconds_since(entry.queued, now) <= kDetailsWait.count()) {
            ++i;
            continue;
        }
        auto standard = std::move(m.pending_paid[i].standard);
        m.pending_paid[i].standard.clear();
        m.pending_paid_images -= std::min(m.pending_paid_images, standard.size());
        remove_pending(i);
        m.resolved_paid[key] = now;
        if (standard.empty()) record_skip(state, data, "emoji_details_unavailable");
        enqueue_emoji_throw(state, data, std::move(standard));
    }
}

void resolve_pending(ThrowingStickerState& state) {
    auto data = state.lock();
    emoji::prune_recent(state, *data);
    resolve_emoji_details(state, *data);
}

void enqueue_emoji_throw(ThrowingStickerState& state, StateData& data, std::vector<std::string> urls) {
    if (urls.empty()) return;
    const auto& settings = data.settings;
    if (settings.paid_emoji.first_only) urls.resize(1);
    ThrowRequest request;
    request.id = new_uuid_v4();
    request.count = static_cast<std::uint16_t>(std::min<std::size_t>(urls.size(), UINT16_MAX));
    request.image_list = std::make_shared<const std::vector<std::string>>(std::move(urls));
    request.color = "#ffffff";
    request.size = settings.paid_emoji.size.value_or(settings.size);
    request.impact_effect = ImpactEffect{};
    request.created = state.clock().steady();
    request.paid_origin = PaidOrigin{kPaidEmojiKind, data.trigger_epochs[kPaidEmojiKind]};
    trim_queue(data, std::move(request));
    ++data.paid_emoji_accepted;
    state.ready_wakeup().notify();
}

}  // namespace korvanel::throwing_sticker::paid_emoji
