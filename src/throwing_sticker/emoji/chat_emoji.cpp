#include "throwing_sticker/emoji/chat_emoji.h"

#include <algorithm>
#include <chrono>

#include "chat/image_url.h"
#include "core/ids.h"
#include "runtime/connectors/addresses.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/chat/chat_time.h"
#include "throwing_sticker/emoji_selection.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/paid/paid_emoji.h"
#include "throwing_sticker/trace.h"

namespace korvanel::throwing_sticker::emoji {

namespace {

using std::chrono::seconds;

using chat::kFutureSlack;
using chat::kMaxAge;
using chat::whole_seconds_since;

MessageKey key_of(std::string_view author, time::PreciseTime t) { return {std::string(author), message_millis(t)}; }

void drop_details(ChatInputMemory& m, std::size_t index) {
    m.details_images -= std::min(m.details_images, m.details[index].images.size());
    m.details.erase(m.details.begin() + static_cast<std::ptrdiff_t>(index));
}

bool cooling_down(const StateData& data, std::string_view author, SteadyTime now) {
    const auto& chat = data.settings.chat;
    if (data.last_chat_throw && whole_seconds_since(*data.last_chat_throw, now) <
                                    static_cast<std::int64_t>(chat.global_cooldown_seconds)) {
        return true;
    }
    if (chat.user_cooldown_seconds == 0) return false;
    const auto entry = data.author_cooldowns.find(author);
    if (entry == data.author_cooldowns.end()) return data.author_cooldowns.size() >= chat::kAuthorLimit;
    return whole_seconds_since(entry->second, now) < static_cast<std::int64_t>(chat.user_cooldown_seconds);
}

void queue_emoji_throw(ThrowingStickerState& state, StateData& data, const korvanel::chat::ProviderChatMessage& message,
                       std::vector<std::string> urls) {
    const auto clock = state.trace_clock();
    const auto& settings = data.settings;
    ThrowRequest request;
    request.id = new_uuid_v4();
    request.count = static_cast<std::uint16_t>(urls.size());
    request.image_list = std::make_shared<const std::vector<std::string>>(std::move(urls));
    request.color = "#ffffff";
    request.size = settings.chat.emoji.size.value_or(settings.size);
    request.impact_effect = ImpactEffect{};
    request.chat_mark = data.chat_generation;
    request.created = clock.steady;

    preparation::record_ingress(data.trace, request, chat::ingress_of(message), chat::chat_source_name(data), clock);
    if (Json* record = find_record_by_batch(data.trace.other, request.id); record != nullptr) {
        (*record)["kind"] = "chat_emoji";
        if (record->contains("ingressMs")) {
            auto& ingress = (*record)["ingressMs"];
            ingress["emojiMetadataWaitMs"] = ingress.value("rulesMs", Json(nullptr));
            ingress["rulesMs"] = nullptr;
        }
    }
    trim_queue(data, std::move(request));
    data.last_chat_throw = clock.steady;
    if (settings.chat.user_cooldown_seconds != 0) data.author_cooldowns[message.author_id] = clock.steady;
    ++data.emoji_accepted;
    state.ready_wakeup().notify();
}

}  // namespace

std::int64_t message_millis(time::PreciseTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool is_accepting(const ThrowingStickerState& state, const StateData& data, time::PreciseTime t) {
    const auto& s = data.settings;
    if (!s.enabled || !data.chat_available || !data.ready || data.stopping) return false;
    if (!s.chat.emoji.enabled && !(s.donation_enabled && s.paid_emoji.enabled)) return false;
    if (calibration_open(data, state.clock().steady())) return false;
    const auto now = state.clock().utc();
    return t >= data.chat_changed_at && t >= data.phase_start && t - now <= kFutureSlack && now - t <= kMaxAge;
}

bool was_seen(const StateData& data, std::string_view author_id, time::PreciseTime t) {
    return data.chat_input.seen.contains(key_of(author_id, t));
}

void prune_recent(const ThrowingStickerState& state, StateData& data) {
    auto& m = data.chat_input;
    const auto now_utc = state.clock().utc();
    const auto now = state.clock().steady();
    std::erase_if(m.pending_chat, [&](const auto& p) { return now_utc - p.sent_at > kMaxAge; });
    for (auto it = m.details.begin(); it != m.details.end();) {
        if (now_utc - it->sent_at > kMaxAge) {
            m.details_images -= std::min(m.details_images, it->images.size());
            it = m.details.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m.resolved_paid, [&](const auto& e) { return whole_seconds_since(e.second, now) > 64; });
    // Keys are taken on the steady clock, so the expired ones lead the order.
    while (!m.seen_order.empty() && whole_seconds_since(m.seen_order.front().first, now) > 29) {
        m.seen.erase(m.seen_order.front().second);
        m.seen_order.pop_front();
    }
}

void handle_chat_emojis(ThrowingStickerState& state, StateData& data) {
    auto& m = data.chat_input;
    const auto& emoji = data.settings.chat.emoji;
    const auto now = state.clock().steady();
    // By position: erasing from a deque moves every iterator.
    for (std::size_t i = 0; i < m.details.size();) {
        if (m.details[i].paid) {
            ++i;
            continue;
        }
        auto key = key_of(m.details[i].author_id, m.details[i].sent_at);
        if (m.seen.contains(key)) {
            drop_details(m, i);
            continue;
        }
        auto same = [&](const korvanel::chat::ProviderChatMessage& p) {
            return p.author_id == key.first && message_millis(p.sent_at) == key.second;
        };
        const auto matches = std::count_if(m.pending_chat.begin(), m.pending_chat.end(), same);
        if (matches == 0) {
            ++i;
            continue;
        }
        auto images = std::move(m.details[i].images);
        m.details[i].images.clear();
        m.details_images -= std::min(m.details_images, images.size());
        drop_details(m, i);
        if (matches > 1) continue;
        const auto pending = std::find_if(m.pending_chat.begin(), m.pending_chat.end(), same);
        const korvanel::chat::ProviderChatMessage message = std::move(*pending);
        m.pending_chat.erase(pending);

        if (m.seen.size() >= kSeenLimit || !is_accepting(state, data, message.sent_at)) continue;
        m.seen.emplace(key, now);
        m.seen_order.emplace_back(now, std::move(key));

        auto urls = chat_emoji_urls(images, message.member, emoji);
        if (!urls.empty() && !cooling_down(data, message.author_id, now)) {
            queue_emoji_throw(state, data, message, std::move(urls));
        }
    }
}

void arm_two_second_deadline(ThrowingStickerState& state, StateData& data) {
    data.chat_input.wake_deadline = state.clock().steady() + seconds(2);
    state.emoji_wakeup().notify();
}

void learn_channel_emoji(StateData& data, const korvanel::chat::EmojiImage& image) {
    auto& catalogue = data.chat_input.catalogue;
    if (!image.custom || catalogue.size() >= kCatalogueLimit || catalogue.contains(image.key)) return;
    catalogue.emplace(image.key, image.url);
    ++data.emoji_discovered;
}

std::optional<FeedTarget> feed_target(const ThrowingStickerState& state, const StateData& data) {
    const auto& s = data.settings;
    if (data.stopping || data.chat_provider == "youtube_web" || data.chat_connection.source == "youtube_web") {
        return std::nullopt;
    }
    if (!s.enabled || !(s.chat.emoji.enabled || (s.donation_enabled && s.paid_emoji.enabled))) return std::nullopt;
    if (!data.chat_available || !data.ready || calibration_open(data, state.clock().steady())) return std::nullopt;
    const auto& target = data.chat_input.feed_target;
    if (!target) return std::nullopt;
    return FeedTarget{target->first, target->second, data.chat_input.catalogue_generation};
}

std::optional<FeedTarget> feed_target(ThrowingStickerState& state) {
    auto data = state.lock();
    return feed_target(state, *data);
}

void deliver_feed_messages(ThrowingStickerState& state, const FeedTarget& target, std::vector<EmojiDetails> messages,
                           bool bootstrap) {
    auto data = state.lock();
    auto& m = data->chat_input;
    if (target.epoch != m.catalogue_generation || !m.feed_target ||
        *m.feed_target != std::make_pair(target.video_id, target.channel_id)) {
        return;
    }
    prune_recent(state, *data);
    const auto& s = data->settings;
    const bool paid_on = s.donation_enabled && s.paid_emoji.enabled;
    for (auto& message : messages) {
        const bool standard = message.paid ? s.paid_emoji.include_standard : s.chat.emoji.include_standard;
        // Addresses read from a web page: only the chat image hosts, over https.
        std::erase_if(message.images, [&](const auto& image) {
            return (!standard && !image.custom) || !korvanel::chat::validate_image_url(image.url);
        });
        for (const auto& image : message.images) learn_channel_emoji(*data, image);

        const auto key = key_of(message.author_id, message.sent_at);
        bool take = false;
        if (bootstrap) {
            take = message.paid && paid_on &&
                   std::any_of(m.pending_paid.begin(), m.pending_paid.end(), [&](const PendingPaidEmoji& p) {
                       return p.channel_id == key.first && message_millis(p.sent_at) == key.second;
                   });
        } else {
            take = message.paid ? paid_on : s.chat.emoji.enabled && !m.seen.contains(key);
        }
        take = take && is_accepting(state, *data, message.sent_at) && m.details.size() < kDetailsLimit &&
               m.details_images + message.images.size() <= kDetailsImageLimit &&
               std::none_of(m.details.begin(), m.details.end(), [&](const auto& d) { return d.id == message.id; });
        if (!take) continue;
        m.details_images += message.images.size();
        m.details.push_back(std::move(message));
    }
    handle_chat_emojis(state, *data);
    paid_emoji::resolve_emoji_details(state, *data);
}

void set_youtube_emoji_channel(ThrowingStickerState& state, std::string_view video_id, std::string_view channel_id) {
    std::optional<std::pair<std::string, std::string>> wanted;
    if (is_youtube_video_id(video_id) && runtime::connectors::addresses::is_channel_id(channel_id)) {
        wanted.emplace(std::string(video_id), std::string(channel_id));
    }
    auto data = state.lock();
    if (data->chat_input.feed_target == wanted) return;
    data->chat_input.feed_target = std::move(wanted);
    chat::reset_chat_input(*data);
    data->chat_input.catalogue.clear();
    data->chat_changed_at = state.clock().utc();
    advance_chat_generation(*data);
}

}  // namespace korvanel::throwing_sticker::emoji
