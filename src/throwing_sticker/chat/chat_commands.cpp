#include "throwing_sticker/chat/chat_commands.h"

#include <algorithm>
#include <chrono>

#include "core/ids.h"
#include "throwing_sticker/emoji/chat_emoji.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/startup.h"
#include "throwing_sticker/status.h"
#include "throwing_sticker/chat/chat_time.h"

namespace korvanel::throwing_sticker::chat {

namespace {

bool blocks(const std::optional<SteadyTime>& since, std::uint64_t cooldown, SteadyTime now) {
    return since && whole_seconds_since(*since, now) < static_cast<std::int64_t>(cooldown);
}

template <class Map>
std::optional<SteadyTime> entry_of(const Map& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool audience_allows(CommandAudience audience, const korvanel::chat::ProviderChatMessage& message) {
    switch (audience) {
        case CommandAudience::members:
            return message.member;
        case CommandAudience::moderators:
            return message.moderator;
        case CommandAudience::everyone:
            break;
    }
    return true;
}

// Waiting chat messages and the queued chat throws belong to the chat as it
// was: a change of availability or source starts afresh.
void chat_changed(ThrowingStickerState& state, StateData& data) {
    data.chat_changed_at = state.clock().utc();
    reset_chat_input(data);
    advance_chat_generation(data);
}

void emoji_step(ThrowingStickerState& state, StateData& data, const korvanel::chat::ProviderChatMessage& message) {
    auto& m = data.chat_input;
    if (!data.settings.chat.emoji.enabled || !emoji::is_accepting(state, data, message.sent_at)) return;
    if (!m.feed_target || emoji::was_seen(data, message.author_id, message.sent_at)) return;
    if (m.pending_chat.size() >= emoji::kPendingChatLimit) return;
    auto same_id = [&](const korvanel::chat::ProviderChatMessage& p) { return p.id == message.id; };
    if (std::any_of(m.pending_chat.begin(), m.pending_chat.end(), same_id)) return;
    m.pending_chat.push_back(message);
    emoji::handle_chat_emojis(state, data);
    if (std::any_of(m.pending_chat.begin(), m.pending_chat.end(), same_id)) emoji::arm_two_second_deadline(state, data);
}

void command_step(ThrowingStickerState& state, StateData& data, const korvanel::chat::ProviderChatMessage& message) {
    const auto& settings = data.settings;
    const auto& chat = settings.chat;
    const auto now = state.clock().steady();
    if (!data.chat_available || !settings.enabled || !chat.enabled || !data.ready || calibration_open(data, now)) {
        return;
    }
    const auto utc = state.clock().utc();
    if (message.sent_at < data.chat_changed_at || message.sent_at < data.phase_start ||
        message.sent_at - utc > kFutureSlack || utc - message.sent_at > kMaxAge) {
        return;
    }

    // Ids come in time order, so they expire from the front: a busy chat
    // never rescans the 4096 it remembers.
    auto& order = data.recent_chat_order;
    while (!order.empty() && whole_seconds_since(order.front().first, now) > 29) {
        data.recent_chat_ids.erase(order.front().second);
        order.pop_front();
    }
    if (data.recent_chat_ids.contains(message.id) || data.recent_chat_ids.size() >= kRecentIdLimit) return;
    data.recent_chat_ids.emplace(message.id, now);
    order.emplace_back(now, message.id);

    const auto command = std::find_if(chat.commands.begin(), chat.commands.end(), [&](const Command& c) {
        return c.enabled && c.command == message.command;
    });
    if (message.command.empty() || command == chat.commands.end()) return;

    auto aged = [&](const auto& e) { return whole_seconds_since(e.second, now) > 599; };
    std::erase_if(data.author_cooldowns, aged);
    std::erase_if(data.command_cooldowns, aged);

    const auto author_entry = entry_of(data.author_cooldowns, message.author_id);
    const bool refused =
        blocks(data.last_chat_throw, chat.global_cooldown_seconds, now) ||
        blocks(author_entry, chat.user_cooldown_seconds, now) ||
        blocks(entry_of(data.command_cooldowns, command->command), command->cooldown_seconds, now) ||
        !audience_allows(command->audience, message) ||
        (chat.user_cooldown_seconds != 0 && data.author_cooldowns.size() >= kAuthorLimit && !author_entry);
    if (refused) {
        ++data.chat_rejected;
        return;
    }

    // The command is copied: the queue step may not outlive a settings change,
    // but the reference must not dangle if it ever does.
    const Command taken = *command;
    auto queued = queue_command_throw(state, data, taken, &message);
    if (!queued.ok()) {
        ++data.chat_rejected;
        record_skip(state, data, failure_reason_code(queued.error()) == "image_or_output_failed"
                                     ? queued.error().message()
                                     : failure_reason_code(queued.error()));
        return;
    }
    data.last_chat_throw = now;
    if (chat.user_cooldown_seconds != 0) data.author_cooldowns[message.author_id] = now;
    data.command_cooldowns[taken.command] = now;
    ++data.chat_accepted;
}

}  // namespace

ChatIngress ingress_of(const korvanel::chat::ProviderChatMessage& message) {
    ChatIngress ingress;
    ingress.message_id = message.id;
    ingress.provider_at = message.sent_at;
    if (message.ingress) {
        ingress.received = message.ingress->received_at;
        ingress.normalized = message.ingress->normalized_at;
        ingress.handed_over = message.ingress->delivered_at;
        ingress.transport = message.ingress->transport;
    }
    return ingress;
}

std::string chat_source_name(const StateData& data) {
    return data.chat_connection.source.value_or(data.chat_provider);
}

Status queue_command_throw(ThrowingStickerState& state, StateData& data, const Command& command,
                           const korvanel::chat::ProviderChatMessage* message) {
    const auto clock = state.trace_clock();
    if (!data.settings.enabled || !data.ready || calibration_open(data, clock.steady)) return refusal("not_ready");
    KV_TRY(auto kind, assets::resolve_asset_kind(state, command.asset));
    if (kind == "mesh" && data.settings.software != AvatarSoftware::warudo && !data.active_overlay) {
        return refusal("obs_waiting");
    }
    ThrowRequest request;
    request.id = new_uuid_v4();
    request.impact_effect = command.impact_effect;
    request.color = command.color;
    request.asset = command.asset;
    request.size = command.size;
    request.count = command.count;
    request.created = clock.steady;
    if (message != nullptr) {
        request.chat_mark = data.chat_generation;
        preparation::record_ingress(data.trace, request, ingress_of(*message), chat_source_name(data), clock);
    }
    trim_queue(data, std::move(request));
    state.ready_wakeup().notify();
    return ok_status();
}

void handle_chat_message(ThrowingStickerState& state, const korvanel::chat::ProviderChatMessage& message) {
    auto data = state.lock();
    emoji_step(state, *data, message);
    command_step(state, *data, message);
}

void set_chat_available(ThrowingStickerState& state, bool available) {
    auto data = state.lock();
    if (data->chat_available == available) return;
    data->chat_available = available;
    chat_changed(state, *data);
}

void set_chat_provider_state(ThrowingStickerState& state, std::string_view source, std::string_view status,
                             std::string_view reason) {
    set_chat_available(state, status == "live");
    auto data = state.lock();
    if (data->chat_connection.source != source) {
        data->chat_connection.source = std::string(source);
        data->chat_provider = std::string(source);
        chat_changed(state, *data);
    }
    data->chat_connection.state = std::string(status);
    data->chat_connection.reason = std::string(reason);
}

Status sample_command(ThrowingStickerState& state, std::string_view text) {
    auto data = state.lock();
    const auto& commands = data->settings.chat.commands;
    const auto command =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.command == text; });
    if (command == commands.end()) return refusal(kUnknownCommand);
    const Command taken = *command;
    return queue_command_throw(state, *data, taken, nullptr);
}

}  // namespace korvanel::throwing_sticker::chat
